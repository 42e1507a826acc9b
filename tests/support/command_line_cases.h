// Arguments and their Windows command-line form, shared by the pure test and
// the test that hands them to CommandLineToArgvW.
#pragma once

#include <string>
#include <vector>

namespace hub::test {

struct QuotingCase {
  std::string arg;
  std::string quoted;
};

inline const std::vector<QuotingCase> QUOTING_CASES = {
    {"", "\"\""},
    {"plain", "plain"},
    {"two words", "\"two words\""},
    {"tab\there", "\"tab\there\""},
    {"say \"hi\"", "\"say \\\"hi\\\"\""},
    {"a\"b", "a\\\"b"},
    {"back\\slash", "back\\slash"},
    {"run\\\\\"q", "run\\\\\\\\\\\"q"},
    {"trail\\", "trail\\"},
    {"trail space\\", "\"trail space\\\\\""},
    {"trail space\\\\", "\"trail space\\\\\\\\\""},
    {"\\\\server\\share", "\\\\server\\share"},
    {" ", "\" \""},
    {"\"", "\\\""},
    {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\""},
};

}  // namespace hub::test
