// Handler: the metrics exposition of one Registry as a transport-free function from a
// request's method and headers to a response's status, headers and body.
//
// Every request gathers afresh: a gather error answers 500 with the error's text; else
// 200 with the body in the format the Accept header negotiates, gzip-compressed when
// Accept-Encoding allows it. Every method is answered the same way. The handler logs
// nothing and adds no metrics. It shares ownership of its registry; Handle is safe to
// call from several threads at once. The gathered families and the uncompressed body of
// a scrape are kept for a later scrape to reuse their buffers (two sets, shared by all
// handlers).
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "prom/model.h"
#include "prom/negotiate.h"
#include "prom/registry.h"

namespace conntally::prom {

// A request's header fields, looked up by name without regard to case.
class RequestHeaders {
 public:
  RequestHeaders() = default;
  RequestHeaders(std::initializer_list<std::pair<std::string, std::string>> fields);

  void Add(std::string name, std::string value);

  // The values of every field of that name, joined by ", "; empty when there is none.
  std::string Get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order to send
  std::string body;
};

// Appends every family in the format.
void Encode(Format format, const std::vector<MetricFamily>& families, std::string* out);

class Handler {
 public:
  // `gathered`, when set, is told the number of samples of every successful gather (from
  // the thread that handles the request).
  explicit Handler(std::shared_ptr<const Registry> registry, std::function<void(std::size_t samples)> gathered = {});

  Response Handle(std::string_view method, const RequestHeaders& headers) const;

 private:
  std::shared_ptr<const Registry> registry_;
  std::function<void(std::size_t)> gathered_;
};

}  // namespace conntally::prom
