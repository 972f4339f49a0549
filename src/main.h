// Start-up: the fixed values, the command line, the authorized keys and the host key.
#pragma once

#include <chrono>
#include <string_view>

namespace mfs::fixed {

inline constexpr std::string_view kAuthorizedKeysPath = "/home/vorlan/.ssh/authorized_keys";
inline constexpr std::string_view kIpfsApiAddress = "127.0.0.1:5001";
inline constexpr std::string_view kRootDir = "/vorlan-website";
inline constexpr std::string_view kListenAddress = "0.0.0.0:2022";
inline constexpr int kHostKeyBits = 4096;
inline constexpr std::string_view kPrompt = "user@host:/# ";
inline constexpr std::chrono::seconds kIpfsCallDeadline{600};

}  // namespace mfs::fixed
