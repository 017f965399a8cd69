// The shape of route code: a handler fills the answer for one request.
#pragma once

#include <functional>
#include <string>

#include "host/http/request.h"
#include "host/http/response_writer.h"

namespace host {

using HandlerFunc = std::function<void(ResponseWriter&, const Request&)>;

// Where the server's log lines go; the process log unless a test listens.
using LogFunc = std::function<void(const std::string&)>;

}  // namespace host
