/*
 * Creates the application's folder step by step and decides whether it may be used. create()
 * accepts whatever already exists at the path, even a file or another user's folder, so check()
 * has to follow it before anything is stored there.
 */
#include "core/app_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nimbrel {

namespace {

ProtocolError refusal(std::string why) {
  return ProtocolError{ProtocolErrorCode::internalFailure, std::move(why)};
}

}  // namespace

std::string AppFolder::parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status AppFolder::create(const std::string& dir) {
  // Makes each prefix from the top down: /a/b tries /a, then /a/b. The search starts at 1 so that
  // a leading slash does not yield an empty prefix.
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string prefix = dir.substr(0, slash);
    if (!prefix.empty() && mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return refusal(std::strerror(errno));
    }
    if (slash == std::string::npos) return {};
  }
}

Status AppFolder::check(const std::string& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return refusal(dir + ": " + std::strerror(errno));
  if (!S_ISDIR(info.st_mode)) return refusal(dir + " is not a folder");
  if (info.st_uid != ::geteuid()) {
    return refusal(dir + " belongs to user " + std::to_string(info.st_uid) +
                   ", not to this user (" + std::to_string(::geteuid()) +
                   "); remove it, or give it to this user");
  }
  // Mode 0770 is refused for the group's write bit, 0702 for the others'.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return refusal(dir + " may be written by other users (mode " + mode + "); run chmod 700 on it");
  }
  return {};
}

}  // namespace nimbrel
