/*
 * Implements the writer that middleware replies through, and the loop that runs a middleware list
 * ahead of a handler and turns the first refusal into the final reply.
 */
#include "server/request.h"

#include <algorithm>
#include <utility>

namespace conntally::server {

void ReplyWriter::SetHeader(std::string_view name, std::string value) {
  auto& fields = reply_.headers;
  // Erasing first and then appending moves a replaced field to the end, so exactly one field of
  // that name remains.
  std::erase_if(fields, [name](const http::HeaderField& f) { return http::EqualsIgnoreCase(f.first, name); });
  fields.emplace_back(std::string(name), std::move(value));
}

void ReplyWriter::WriteHeader(int status) {
  if (written_) return;
  reply_.status = status;
  written_ = true;
}

void ReplyWriter::Write(std::string_view data) {
  // A body write with no earlier status commits 200. Later WriteHeader calls are then ignored.
  WriteHeader(200);
  reply_.body.append(data);
}

void Request::Fail(int code) {
  // SetHeader replaces any Content-Type the middleware set. With Error "rate limited" and code
  // 429, the reply is status 429 with the body "rate limited".
  ResponseWriter.SetHeader("Content-Type", "text/html");
  ResponseWriter.WriteHeader(code);
  ResponseWriter.Write(Error ? std::string_view(Error->Text()) : std::string_view());
}

http::Admission Admit(const std::vector<HandlerFunc>& middleware, const http::Request& request) {
  // With no middleware, the default admission lets the route answer with no extra fields.
  if (middleware.empty()) return {};
  Request record;
  record.HttpRequest = &request;
  for (const HandlerFunc& handler : middleware) {
    handler(record);
    // A middleware that sets Error but writes nothing gets a 500 whose body is the error text.
    if (record.Error && !record.ResponseWriter.Written()) record.Fail(500);
    if (record.ResponseWriter.Written()) {
      return http::Admission{.reply = record.ResponseWriter.TakeReply(), .headers = {}, .later = {}};
    }
  }
  // When every middleware passed, only the header fields they set survive, to be merged into the
  // route's reply.
  return http::Admission{
      .reply = std::nullopt, .headers = std::move(record.ResponseWriter.TakeReply().headers), .later = {}};
}

http::Response ServeWithMiddleware(const std::vector<HandlerFunc>& middleware, const http::Request& request,
                                   const http::Handler& next) {
  http::Admission admission = Admit(middleware, request);
  if (admission.reply) return std::move(*admission.reply);
  http::Response response = next(request);
  // Middleware fields only fill gaps. If middleware set "X-A: 1" and next returned "x-a: 2", the
  // reply keeps just "x-a: 2".
  for (auto& field : admission.headers) {
    const bool set_by_next = std::any_of(response.headers.begin(), response.headers.end(), [&](const auto& f) {
      return http::EqualsIgnoreCase(f.first, field.first);
    });
    if (!set_by_next) response.headers.push_back(std::move(field));
  }
  return response;
}

}  // namespace conntally::server
