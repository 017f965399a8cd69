// One frame for every route: a table entry names the route's path
// element, the methods it takes, the record its body decodes into, the
// service it needs and the call. The frame answers, in this order, a
// wrong method (405), a body that does not decode, a failed check of the
// record, "<name> not initialized", and then what the call returns.
#pragma once

#include <functional>
#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <utility>

#include "routes/base/response.h"

namespace base {

// The methods a route takes; kAnyMethod leaves the method unchecked.
enum Methods : unsigned { kAnyMethod = 0, kGet = 1u, kPost = 2u, kGetOrPost = kGet | kPost };

// False after answering 405 "Method not allowed" when the request's method
// is none of `methods`.
bool AllowMethods(host::ResponseWriter& w, const host::Request& r, Methods methods);

// A route that reads no body, or needs no service.
struct NoBody {};
struct NoService {};

// What a call answers: Ok() / Ok(data) / Error(message) / Reply(result),
// the same bodies SendResponse, SendError and Answer write.
inline Response Ok() { return Response{true, std::nullopt, ""}; }
inline Response Ok(utils::Json data) { return Response{true, std::move(data), ""}; }
inline Response Error(std::string_view message) { return Response{false, std::nullopt, std::string(message)}; }
// "<name> not initialized", for a call that needs a second service.
inline Response NotInitialized(std::string_view name) { return Error(std::string(name) + " not initialized"); }
Response Reply(const utils::Result<void>& result);
template <class T>
Response Reply(const utils::Result<T>& result) {
  if (!result) return Error(result.error().What());
  return Ok(utils::EncodeJson(*result));
}
void Send(host::ResponseWriter& w, const Response& r);

// A mounted route: its path element and its framed handler.
struct Entry {
  const char* path;
  host::HandlerFunc handler;
};

// Mounts each entry at `prefix` + its element, in the order given, each
// wrapped in WithCORS.
void Mount(host::ServeMux& mux, std::string_view prefix, std::initializer_list<Entry> routes);

// A route's table entry under construction:
//   Route<Req>("Path", kPost).Need(svc, "svc").Check(fn).Call(fn)
// The call takes, in this order and each only when present: the request
// (when it asks for it), the decoded record, the service; it returns the
// Response answered.
template <class Req = NoBody, class S = NoService>
class RouteOf {
 public:
  using Checker = utils::Result<void> (*)(Req&);

  RouteOf(const char* path, Methods methods) : path_(path), methods_(methods) {}

  template <class T>
  RouteOf<Req, T> Need(T* svc, const char* name) const {
    RouteOf<Req, T> next(path_, methods_);
    next.failure_ = failure_;
    next.bad_body_ = bad_body_;
    next.check_ = check_;
    next.svc_ = svc;
    next.name_ = name;
    return next;
  }
  // A body that does not decode answers the reader's message, or `text`.
  RouteOf Reader() const { return With([](RouteOf& r) { r.failure_ = kReader; }); }
  RouteOf BadBody(const char* text) const {
    return With([text](RouteOf& r) { r.bad_body_ = text; });
  }
  // Runs on the decoded record before the service check; its failure is
  // answered. It may rewrite the record into the form the call uses.
  RouteOf Check(Checker check) const {
    return With([check](RouteOf& r) { r.check_ = check; });
  }

  template <class F>
  Entry Call(F call) const {
    return {path_, [frame = *this, call = std::move(call)](host::ResponseWriter& w, const host::Request& r) {
              frame.Run(w, r, [&](auto&&... args) { Send(w, Invoke(call, r, args...)); });
            }};
  }
 private:
  template <class, class>
  friend class RouteOf;

  template <class G>
  RouteOf With(G set) const {
    RouteOf next = *this;
    set(next);
    return next;
  }

  template <class F, class... A>
  static Response Invoke(F& call, const host::Request& r, A&... args) {
    if constexpr (std::is_invocable_v<F&, const host::Request&, A&...>) return call(r, args...);
    else return call(args...);
  }

  template <class G>
  void Run(host::ResponseWriter& w, const host::Request& r, G&& go) const {
    if (methods_ != kAnyMethod && !AllowMethods(w, r, methods_)) return;
    if constexpr (std::is_same_v<Req, NoBody>) {
      if constexpr (std::is_same_v<S, NoService>) go();
      else if (RequireService(w, svc_, name_)) go(*svc_);
    } else {
      Req req{};
      if (!DecodeBody(w, r, req, failure_, bad_body_)) return;
      if (check_)
        if (auto checked = check_(req); !checked) return SendError(w, checked.error().What());
      if constexpr (std::is_same_v<S, NoService>) go(req);
      else if (RequireService(w, svc_, name_)) go(req, *svc_);
    }
  }

  const char* path_;
  Methods methods_;
  DecodeFailure failure_ = kFixed;
  const char* bad_body_ = kInvalidRequestBody;
  Checker check_ = nullptr;
  S* svc_ = nullptr;
  const char* name_ = "";
};

// A check that puts the checked form of `field` in its place.
template <class T>
utils::Result<void> Assign(T& field, utils::Result<T> checked) {
  if (!checked) return utils::Fail(checked.error());
  field = std::move(*checked);
  return {};
}

template <class Req = NoBody>
RouteOf<Req> Route(const char* path, Methods methods = kPost) {
  return RouteOf<Req>(path, methods);
}

}  // namespace base
