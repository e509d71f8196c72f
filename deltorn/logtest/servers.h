#pragma once
// The test servers that scripts/test starts, as the log library's tests reach them.

#include <string>

namespace deltorn::logtest {

inline constexpr const char* kNoS3 =
    "VEXMOR_TEST_S3_ENDPOINT is not set; run scripts/test, or start s3rver by hand "
    "(s3rver -d DIR -p PORT --configure-bucket vexmor-test) and export "
    "VEXMOR_TEST_S3_ENDPOINT=http://127.0.0.1:PORT VEXMOR_TEST_S3_BUCKET=vexmor-test";

// The variable's value, "" when unset.
std::string Env(const char* name);
inline bool HaveS3() { return !Env("VEXMOR_TEST_S3_ENDPOINT").empty(); }

}  // namespace deltorn::logtest
