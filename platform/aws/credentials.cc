#include "platform/aws/credentials.h"

#include <fstream>

namespace vexmor::aws {

Result<Credentials> ReadSharedCredentials(const std::string& path, const std::string& profile) {
  std::ifstream in(path);
  if (!in) return Fail(errors::Errorf("failed to read shared credentials file {}", path));
  Credentials creds;
  bool in_profile = false;
  bool found = false;
  auto trim = [](std::string s) {
    const auto b = s.find_first_not_of(" \t\r");
    const auto e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  };
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      in_profile = trim(line.substr(1, line.size() - 2)) == profile;
      found = found || in_profile;
      continue;
    }
    if (!in_profile) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    if (name == "aws_access_key_id") creds.AccessKeyID = value;
    if (name == "aws_secret_access_key") creds.SecretAccessKey = value;
    if (name == "aws_session_token") creds.SessionToken = value;
  }
  if (!found) return Fail(errors::Errorf("failed to get shared config profile, {}", profile));
  return creds;
}

}  // namespace vexmor::aws
