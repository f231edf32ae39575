// SPDX-License-Identifier: LGPL-2.1-or-later
// The README's table of the final page's codes against the wizard's own texts: each row's
// code gives the text the row quotes, and every code with a text of its own has a row (a
// code added to the wizard without one in the README fails here).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "FinalPageText.h"

namespace {

constexpr const char kUnexpected[] = "Se ha producido un error inesperado.";
constexpr const char kEllipsis[] = "…";

std::string SourceFile(const std::string& relative) {
  const char* dir = std::getenv("TOLVANE_SOURCE_DIR");
  std::ifstream in(std::string(dir ? dir : ".") + "/" + relative);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::stringstream in(row);
  std::string cell;
  std::getline(in, cell, '|');  // before the first bar
  while (std::getline(in, cell, '|')) {
    const size_t first = cell.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    cells.push_back(cell.substr(first, cell.find_last_not_of(' ') - first + 1));
  }
  return cells;
}

// The rows with a code: code -> the text its row quotes. A row's code is "0x8..." or
// "13 (0x0000000d)"; rows whose code cell starts otherwise have none.
std::map<uint32_t, std::string> ReadmeRows() {
  std::map<uint32_t, std::string> rows;
  std::stringstream readme(SourceFile("README.md"));
  bool inside = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("#", 0) == 0) inside = line == "### The final page's codes";
    if (!inside || line.rfind("| ", 0) != 0 || line.rfind("| ---", 0) == 0) continue;
    const std::vector<std::string> cells = Cells(line);
    if (cells.size() < 3 || cells[0] == "Code") continue;
    std::smatch m;
    if (std::regex_match(cells[0], m, std::regex(R"((\d+) \(0x([0-9a-f]{8})\))"))) {
      EXPECT_EQ(std::stoul(m[1]), std::stoul(m[2], nullptr, 16)) << line;
      rows[uint32_t(std::stoul(m[1]))] = cells[1];
    } else if (std::regex_match(cells[0], m, std::regex(R"(0x([0-9a-f]{8}))"))) {
      rows[uint32_t(std::stoul(m[1], nullptr, 16))] = cells[1];
    }
  }
  return rows;
}

// The quoted text, its elisions ("…") left out, appears in `text` piece by piece in order.
bool Quotes(const std::string& text, const std::string& quoted) {
  size_t at = 0, from = 0;
  for (;;) {
    const size_t cut = quoted.find(kEllipsis, from);
    const std::string piece = quoted.substr(from, cut == std::string::npos ? cut : cut - from);
    if (!piece.empty()) {
      at = text.find(piece, at);
      if (at == std::string::npos) return false;
      at += piece.size();
    }
    if (cut == std::string::npos) return true;
    from = cut + std::string(kEllipsis).size();
  }
}

TEST(ReadmeCodes, EveryRowQuotesTheWizardsTextForItsCode) {
  const auto rows = ReadmeRows();
  ASSERT_GE(rows.size(), 10u) << "the README's table of codes was not found";
  for (const auto& [code, quoted] : rows) {
    EXPECT_TRUE(Quotes(FinalMessageText(code), quoted))
        << std::hex << "0x" << code << ": the README says \"" << quoted
        << "\", the wizard says \"" << FinalMessageText(code) << "\"";
  }
}

TEST(ReadmeCodes, EveryCodeWithATextOfItsOwnHasARow) {
  const auto rows = ReadmeRows();
  const std::string codes = SourceFile("common/ResultCodes.h");
  const std::regex constant(R"(constexpr uint32_t (\w+) = (0x[0-9A-Fa-f]+|\d+);)");
  int seen = 0;
  for (auto it = std::sregex_iterator(codes.begin(), codes.end(), constant);
       it != std::sregex_iterator(); ++it) {
    ++seen;
    const uint32_t code = uint32_t(std::stoul((*it)[2], nullptr, 0));
    if (FinalMessageText(code).rfind(kUnexpected, 0) == 0) continue;
    EXPECT_EQ(rows.count(code), 1u) << (*it)[1] << " has a text of its own but no row";
  }
  EXPECT_GE(seen, 10) << "the result codes were not found";
}

}  // namespace
