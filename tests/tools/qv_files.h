// Whole-file reads for the unit and end-to-end tests.
#ifndef QV_FILES_H
#define QV_FILES_H

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// the whole content of a file, "" when it cannot be read
inline std::string qv_slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// the pieces of s between the separators c (one piece for a text without c)
inline std::vector<std::string> qv_split(const std::string &s, char c)
{
    std::vector<std::string> out(1);
    for (char x : s) {
        if (x == c)
            out.emplace_back();
        else
            out.back() += x;
    }
    return out;
}

#endif
