// One frame for every route: a table entry names the route's path
// element, the methods it takes, the record its body decodes into, the
// service it needs and the handler. The frame answers, in this order, a
// wrong method (405), a body too large for the route (413), a body that
// does not decode, a failed check of the record, "<name> not initialized",
// and then what the handler returns.
#pragma once

#include <cstddef>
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
// Ok(data) for data already written as JSON text.
inline Response OkText(std::string json) {
  Response r = Ok();
  r.data_text = std::move(json);
  return r;
}
inline Response Error(std::string_view message) { return Response{false, std::nullopt, std::string(message)}; }
// The envelope's failure with a status other than 200.
inline Response Error(int status, std::string_view message) {
  Response r = Error(message);
  r.status = status;
  return r;
}
// Answers outside the envelope, for routes whose callers read another form:
// plain text as host::HTTPError writes it, a JSON body of the route's own,
// or the status alone.
inline Response Text(int status, std::string_view message) {
  return Response{false, std::nullopt, std::string(message), status, Response::Form::kText};
}
inline Response Body(int status, utils::Json body, Response::Form form = Response::Form::kJson) {
  return Response{false, std::move(body), "", status, form};
}
inline Response StatusOnly(int status) { return Response{true, std::nullopt, "", status, Response::Form::kEmpty}; }
// "<name> not initialized", for a call that needs a second service.
inline Response NotInitialized(std::string_view name) { return Error(std::string(name) + " not initialized"); }
Response Reply(const utils::Result<void>& result);
template <class T>
Response Reply(const utils::Result<T>& result) {
  if (!result) return Error(result.error().What());
  return Ok(utils::EncodeJson(*result));
}
void Send(host::ResponseWriter& w, Response r);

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
// Response answered. A call that takes the service by reference runs only
// when there is one; one that takes it by pointer is handed it, null or not,
// and answers its absence itself.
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
    next.limit_ = limit_;
    next.svc_ = svc;
    next.name_ = name;
    return next;
  }
  // A body that does not decode answers the reader's message, or `text`.
  RouteOf Reader() const {
    return With([](RouteOf& r) { r.failure_ = kReader; });
  }
  RouteOf BadBody(const char* text) const {
    return With([text](RouteOf& r) { r.bad_body_ = text; });
  }
  // A body that does not decode answers 400 in plain text.
  RouteOf PlainBadBody() const {
    return With([](RouteOf& r) { r.failure_ = kPlain; });
  }
  // A body above `bytes` answers 413 in plain text, before it is read.
  RouteOf Limit(std::size_t bytes) const {
    return With([bytes](RouteOf& r) { r.limit_ = bytes; });
  }
  // Runs on the decoded record before the service check; its failure is
  // answered. It may rewrite the record into the form the call uses.
  RouteOf Check(Checker check) const {
    return With([check](RouteOf& r) { r.check_ = check; });
  }

  template <class F>
  Entry Call(F call) const {
    return {path_, [frame = *this, call = std::move(call)](host::ResponseWriter& w, const host::Request& r) {
              frame.Run(call, w, r);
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
  static Response Invoke(const F& call, const host::Request& r, A&&... args) {
    if constexpr (std::is_invocable_v<const F&, const host::Request&, A&&...>)
      return call(r, args...);
    else
      return call(args...);
  }

  // The call with the service, when it takes one: by pointer as it is, by
  // reference once it is known to be there.
  template <class F, class... A>
  void Serve(const F& call, host::ResponseWriter& w, const host::Request& r, A&... args) const {
    if constexpr (std::is_same_v<S, NoService>) {
      Send(w, Invoke(call, r, args...));
    } else if constexpr (std::is_invocable_v<const F&, A&..., S*> ||
                         std::is_invocable_v<const F&, const host::Request&, A&..., S*>) {
      Send(w, Invoke(call, r, args..., svc_));
    } else if (RequireService(w, svc_, name_)) {
      Send(w, Invoke(call, r, args..., *svc_));
    }
  }

  template <class F>
  void Run(const F& call, host::ResponseWriter& w, const host::Request& r) const {
    if (methods_ != kAnyMethod && !AllowMethods(w, r, methods_)) return;
    if (limit_ && r.body.size() > limit_) return host::HTTPError(w, "Request body too large", 413);
    if constexpr (std::is_same_v<Req, NoBody>) {
      Serve(call, w, r);
    } else {
      Req req{};
      if (!DecodeBody(w, r, req, failure_, bad_body_)) return;
      if (check_)
        if (auto checked = check_(req); !checked) return SendError(w, checked.error().What());
      Serve(call, w, r, req);
    }
  }

  const char* path_;
  Methods methods_;
  DecodeFailure failure_ = kFixed;
  const char* bad_body_ = kInvalidRequestBody;
  Checker check_ = nullptr;
  std::size_t limit_ = 0;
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

// A controller's routes on one service, which it names once:
//   const Table tasks(taskService, "taskService");
//   tasks.Route<Req>("Path", kPost).Call(Handler)
// A handler that takes the service by reference is answered "<name> not
// initialized" when it is missing; one that takes a pointer checks itself.
template <class S>
class Table {
 public:
  Table(S* svc, const char* name) : svc_(svc), name_(name) {}

  template <class Req = NoBody>
  RouteOf<Req, S> Route(const char* path, Methods methods = kPost) const {
    return RouteOf<Req>(path, methods).Need(svc_, name_);
  }

 private:
  S* svc_;
  const char* name_;
};

}  // namespace base
