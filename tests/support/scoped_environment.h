// An environment variable set for a scope, and put back as it was afterwards.
#ifndef KIVO_SYSINFOCACHE_TESTS_SUPPORT_SCOPED_ENVIRONMENT_H_
#define KIVO_SYSINFOCACHE_TESTS_SUPPORT_SCOPED_ENVIRONMENT_H_

#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace kivo_sysinfocache {
namespace testing_support {

// Sets the environment variable `name` to `value`, or unsets it for nothing, and puts back what it
// was on destruction.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value)
      : mName(std::move(name)) {
    if (const char* old = std::getenv(mName.c_str())) mSaved = old;
    set(value);
  }
  ~ScopedEnvironmentVariable() { set(mSaved); }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  void set(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(mName.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(mName.c_str());
    }
  }
  std::string mName;
  std::optional<std::string> mSaved;
};

}  // namespace testing_support
}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_TESTS_SUPPORT_SCOPED_ENVIRONMENT_H_
