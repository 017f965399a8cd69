// Making a client for each kind of MCP server: a local program (started at
// once), an SSE endpoint, or a streamable-HTTP endpoint.
#pragma once

#include <memory>

#include "mcpclient/client.h"
#include "mcpclient/sse_transport.h"
#include "mcpclient/stdio_transport.h"

namespace mcpclient {

utils::Result<std::unique_ptr<Client>> NewStdioClient(const StdioOptions& opts);
utils::Result<std::unique_ptr<Client>> NewSSEClient(const HttpOptions& opts);
utils::Result<std::unique_ptr<Client>> NewStreamableHTTPClient(const HttpOptions& opts);

}  // namespace mcpclient
