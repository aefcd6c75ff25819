// The node error code of every self-update failure. The release check, the
// download, the update thread and the install step all report their
// failures through these two functions, so one kind always carries one code.
//
//   pinned key invalid TN-4001, unreadable signature TN-4002, signature
//   mismatch TN-4003, checksum mismatch TN-4004, unreachable TN-2001,
//   refused: the gateway's own code or TN-2003 when it sent none,
//   unreadable TN-2002, write failed TN-4008, too large TN-4005, not newer
//   TN-4006, not bound TN-4007, URL refused by the policy TN-2004, disk
//   full TN-4009; an install failure with a complete user text TN-4011, any
//   other install failure TN-4010.
//
// A gateway code passes through exactly as the gateway sent it.
#pragma once

#include <string>

#include "errors.hpp"

namespace tolvek {

std::string update_error_code(const UpdateError& error);
std::string install_error_code(const InstallError& error);

}  // namespace tolvek
