// A temporary working directory for one test: made and entered at start, with
// a reply script in _FUNCTIONS (the run tree's, or a text given), left and
// removed at the end.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

class QvWorkDir
{
  public:
    // script: the reply script's text; NULL copies the run tree's quelvanix.lua
    void enter(const char *prefix, const char *script)
    {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_dir_ = cwd;
        std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        ASSERT_EQ(mkdir("_FUNCTIONS", 0700), 0);
        std::ofstream out("_FUNCTIONS/quelvanix.lua");
        if (script != nullptr)
            out << script;
        else
            out << std::ifstream(std::string(QV_RUN_TREE) + "/_FUNCTIONS/quelvanix.lua").rdbuf();
    }
    void leave()
    {
        if (old_dir_.empty()) return;
        EXPECT_EQ(chdir(old_dir_.c_str()), 0);
        EXPECT_EQ(system(("rm -rf " + dir_).c_str()), 0);
        old_dir_.clear();
    }
    std::string &path() { return dir_; }

  private:
    std::string old_dir_, dir_;
};
