// A command line whose strings the code under test may change, as a real argv.
#pragma once

#include <string>
#include <vector>

class command_line {
  public:
    explicit command_line(std::vector<std::string> args)
    {
        args.insert(args.begin(), "vorda");
        for (const std::string &a : args)
            storage_.emplace_back(a.begin(), a.end()).push_back('\0');
        for (std::vector<char> &s : storage_)
            argv_.push_back(s.data());
        argv_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage_.size()); }
    char **argv() { return argv_.data(); }
    // Every byte the strings held, NULs included.
    std::string bytes() const
    {
        std::string all;
        for (const std::vector<char> &s : storage_)
            all.append(s.begin(), s.end());
        return all;
    }

  private:
    std::vector<std::vector<char>> storage_;
    std::vector<char *> argv_;
};
