// Turning a reported failure (assertion or fatal exit) or a refused device description into a
// value a test can look at.
#pragma once

#include "devices/kova_device_builder.h"
#include "kova_report/kova_report.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace kova_test {

// What happens to the lines printed while the function runs.
enum class LINES {
    DROP, // recorded by a capture of the helper's own and dropped
    KEEP  // left to the caller's capture (or the terminal)
};

// Runs f with the throwing failure handler; answers the failure it raised, or nothing when f
// returned normally.
inline std::optional<KOVA_REPORT_FAILURE> failure_of(const std::function<void()>& f,
                                                     LINES lines = LINES::DROP) {
    KOVA_REPORT_SCOPED_THROW throwing;
    std::optional<KOVA_REPORT_CAPTURE> quiet;
    if (lines == LINES::DROP)
        quiet.emplace();
    try {
        f();
    } catch (const KOVA_REPORT_FAILURE_EXCEPTION& e) {
        return e.failure();
    }
    return std::nullopt;
}

// As failure_of; a test fails when f returns normally (the answer is then an empty failure).
inline KOVA_REPORT_FAILURE expect_failure(const std::function<void()>& f,
                                          LINES lines = LINES::DROP) {
    std::optional<KOVA_REPORT_FAILURE> failure = failure_of(f, lines);
    if (!failure) {
        ADD_FAILURE() << "expected an assertion or fatal exit";
        return {};
    }
    return *failure;
}

// As expect_failure, and the failure's condition text is `condition` ("" for a fatal exit).
inline KOVA_REPORT_FAILURE expect_failure(const std::function<void()>& f,
                                          const std::string& condition, LINES lines = LINES::DROP) {
    KOVA_REPORT_FAILURE failure = expect_failure(f, lines);
    EXPECT_EQ(failure.condition, condition);
    return failure;
}

// Runs f; answers the message of the KOVA_DEVICE_ERROR it threw, or nothing when it returned
// normally. Any other exception fails the test.
inline std::optional<std::string> device_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const KOVA_DEVICE_ERROR& e) {
        return std::string(e.what());
    } catch (const std::exception& e) {
        ADD_FAILURE() << "expected a device error, not: " << e.what();
    }
    return std::nullopt;
}

// As device_error_of; a test fails when f returns normally (the answer is then "").
inline std::string expect_device_error(const std::function<void()>& f) {
    std::optional<std::string> error = device_error_of(f);
    if (!error) {
        ADD_FAILURE() << "expected a device error";
        return "";
    }
    return *error;
}

// As expect_device_error, and the message contains `part`.
inline std::string expect_device_error(const std::function<void()>& f, const std::string& part) {
    std::string error = expect_device_error(f);
    EXPECT_NE(error.find(part), std::string::npos) << error;
    return error;
}

} // namespace kova_test
