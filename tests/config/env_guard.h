// Saves an environment variable and puts it back when the guard goes out of scope: loading and
// saving settings point TMPDIR at the temporary directory they settle on.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* value = ::getenv(name);
    if (value != nullptr) saved_ = value;
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};
