# SPDX-License-Identifier: LGPL-2.1-or-later
# The p11-kit module file names the module by its absolute path, which depends on the prefix
# of the installation: Packaging.cmake writes it for the configured prefix, and again at
# install time for the prefix really used (cmake --install --prefix, CPack).
function(tolvane_write_module_file template output prefix pkcs11_dir module_name)
  if(IS_ABSOLUTE "${pkcs11_dir}")
    set(TOLVANE_MODULE_PATH "${pkcs11_dir}/${module_name}")
  else()
    set(TOLVANE_MODULE_PATH "${prefix}/${pkcs11_dir}/${module_name}")
  endif()
  configure_file("${template}" "${output}" @ONLY)
endfunction()
