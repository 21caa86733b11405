// Whole-file reads for the unit and end-to-end tests.
#ifndef QV_FILES_H
#define QV_FILES_H

#include <fstream>
#include <sstream>
#include <string>

// the whole content of a file, "" when it cannot be read
inline std::string qv_slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

#endif
