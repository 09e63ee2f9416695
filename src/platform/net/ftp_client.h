#pragma once
// A small FTP client over libcurl for controllers that keep their files behind an FTP
// server: anonymous login, binary type, passive data connection, the whole file name in
// the STOR/RETR command (no CWD). The data connection always goes to the address of the
// control connection, whatever host a PASV reply names. The blocking calls are for the
// worker pool; the awaitable ones run them there.
#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/async/async.h"

namespace net {

struct FtpTarget {
  std::string host;  // name or IPv4 address, without a port
  int port = 21;
  // Limit of every network wait: connecting, each server reply, a stalled data transfer.
  std::chrono::milliseconds timeout{8000};
  std::size_t block_size = 8192;  // largest block handed to the data connection at once
};

struct FtpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Called after each block has been handed to the data connection, with its length. Runs on
// the thread that performs the transfer.
using FtpBlockCallback = std::function<void(std::size_t block_len)>;

// Stores `data` as `name`; throws FtpError unless the server confirmed the complete store.
// QUIT is sent whether or not the transfer succeeded.
void ftp_store_blocking(const FtpTarget& target, const std::string& name, std::string_view data,
                        const FtpBlockCallback& on_block = {});
// Retrieves `name` into memory; throws FtpError on any failure.
std::string ftp_retrieve_blocking(const FtpTarget& target, const std::string& name);

// The same on the worker pool, resuming on the loop. `on_block` still runs on the worker
// thread: post anything meant for the loop (AsyncQueue::push_threadsafe keeps the order,
// and every post comes before the caller resumes).
async::Awaitable<void> ftp_store(FtpTarget target, std::string name, std::string data,
                                 FtpBlockCallback on_block = {});
async::Awaitable<std::string> ftp_retrieve(FtpTarget target, std::string name);

}  // namespace net
