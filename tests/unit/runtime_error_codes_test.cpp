// Every named error code has its message: a line "code!text" in the shipped
// run/error_messages.txt that is not the placeholder of an unused code.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "quelvanix.h"

namespace
{

std::map<unsigned int, std::string> shipped_messages()
{
    std::map<unsigned int, std::string> out;
    std::ifstream in(QV_RUN_TREE "/error_messages.txt");
    std::string line;
    while (std::getline(in, line)) {
        size_t bang = line.find('!');
        // A line with no '!' or with nothing before it is skipped, because std::stoul throws on an
        // empty string.
        if (bang == std::string::npos || bang == 0) continue;
        // Only the first '!' splits the line, so "12!a!b" stores "a!b" under 12. When a code
        // appears twice, the later line wins.
        out[(unsigned int)std::stoul(line.substr(0, bang))] = line.substr(bang + 1);
    }
    return out;
}

TEST(ErrorCodes, EveryNamedCodeHasItsMessage)
{
    const std::map<unsigned int, std::string> messages = shipped_messages();
    // A file that cannot be opened gives an empty map, so this stops the test with one clear
    // message before the first code is looked up.
    ASSERT_FALSE(messages.empty()) << "run/error_messages.txt not read";
    struct named {
        const char *name;
        unsigned int value;
    };
#define QV_NAMED_CODE(name, value) {#name, value},
    const named codes[] = {QV_ERROR_CODES(QV_NAMED_CODE)};
#undef QV_NAMED_CODE
    for (const named &c : codes) {
        auto it = messages.find(c.value);
        ASSERT_NE(it, messages.end()) << c.name << " (" << c.value << ") has no message line";
        // rfind with start 0 can match only at the beginning, so npos means the text does not
        // start with the placeholder.
        EXPECT_EQ(it->second.rfind("unused error code", 0), std::string::npos)
            << c.name << " (" << c.value << ") names an unused code";
    }
}

} // namespace
