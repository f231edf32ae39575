// SPDX-License-Identifier: LGPL-2.1-or-later
// The shared module itself holds no code: every entry point lives in src/ and is pulled in
// whole, so that the tests link exactly what applications load.
