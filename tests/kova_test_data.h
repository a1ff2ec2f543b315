// The real routing graphs of ../shared/data beside the project, which a clone alone does not
// have. A test that needs one calls KOVA_TEST_NEED_SHARED_FILE first: without the file the test
// is skipped with the file named, unless KOVA_REQUIRE_SHARED_DATA is set in the environment
// (CI sets it), where a missing file fails the test, so that a green run cannot hide a skip.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kova_test {

inline std::string shared_data(const std::string& name) {
    return std::string(KOVA_SOURCE_DIR) + "/../shared/data/" + name;
}

inline bool shared_data_required() {
    const char* required = std::getenv("KOVA_REQUIRE_SHARED_DATA");
    return required && *required && std::string(required) != "0";
}

} // namespace kova_test

#define KOVA_TEST_NEED_SHARED_FILE(path)                                                           \
    do {                                                                                           \
        const std::string kova_need_file_ = (path);                                                \
        if (!std::filesystem::exists(kova_need_file_)) {                                           \
            if (::kova_test::shared_data_required())                                               \
                FAIL() << kova_need_file_ << " is missing (KOVA_REQUIRE_SHARED_DATA is set)";     \
            GTEST_SKIP() << kova_need_file_ << " is missing (a real graph of ../shared/data)";     \
        }                                                                                          \
    } while (0)
