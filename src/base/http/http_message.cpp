#include "base/http/http_message.h"

#include "base/http/http_error.h"

namespace wf::http {

const HttpResponse& EnsureSuccess(const HttpResponse& response) {
  if (!IsSuccessStatus(response.Status)) {
    throw HttpError(HttpErrorKind::Status, "HTTP " + std::to_string(response.Status),
                    response.Status);
  }
  return response;
}

}  // namespace wf::http
