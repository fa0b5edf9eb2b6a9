// A temporary platform root per test: PHONE_ROOT points at a fresh folder, so
// the store and every platform path of the code under test live in there.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <sys/types.h>

class temp_phone_root {
  public:
    temp_phone_root();
    ~temp_phone_root();
    temp_phone_root(const temp_phone_root &) = delete;
    temp_phone_root &operator=(const temp_phone_root &) = delete;

    const std::string &dir() const { return dir_; }
    // `path` under this root, with its parent folders made.
    std::string make_path(std::string_view path) const;

  private:
    friend void remove_own_phone_roots();
    pid_t owner_;
    std::string dir_;
    std::string saved_root_;
    bool had_root_ = false;
    std::string saved_db_;
    bool had_db_ = false;
};

// For a process that ends without destructors (std::_Exit): removes the roots
// it made itself, never those of a process it was forked from.
void remove_own_phone_roots();

// The store's value of `key` under the current root, "(unset)" when it has none.
std::string stored_setting(const char *key);

class PhoneRootTest : public ::testing::Test {
  protected:
    temp_phone_root root_;
};
