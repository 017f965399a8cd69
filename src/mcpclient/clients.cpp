/*
 * Builds the transport for each kind of server and hands its ownership to a new Client. The two
 * HTTP makers only check the URL, so an unreachable endpoint shows up later in Client::Start,
 * while a program that cannot be launched already fails here.
 */
#include "mcpclient/clients.h"

#include "mcpclient/http_call.h"
#include "mcpclient/streamable_http_transport.h"
#include "utils/format.h"

namespace mcpclient {

utils::Result<std::unique_ptr<Client>> NewStdioClient(const StdioOptions& opts) {
  VELK_ASSIGN_OR_RETURN(auto transport, StdioTransport::Launch(opts));
  return std::make_unique<Client>(std::move(transport));
}

utils::Result<std::unique_ptr<Client>> NewSSEClient(const HttpOptions& opts) {
  if (!detail::IsHttpURL(opts.url)) return utils::Fail(utils::Format("invalid URL %q", opts.url));
  return std::make_unique<Client>(std::make_unique<SSETransport>(opts));
}

utils::Result<std::unique_ptr<Client>> NewStreamableHTTPClient(const HttpOptions& opts) {
  if (!detail::IsHttpURL(opts.url)) return utils::Fail(utils::Format("invalid URL %q", opts.url));
  return std::make_unique<Client>(std::make_unique<StreamableHTTPTransport>(opts));
}

}  // namespace mcpclient
