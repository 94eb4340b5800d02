// A few words on why a request got no answer, for the service's status
// line: the journal keeps libcurl's whole text, the line says what kind of
// failure it is ("could not resolve host api.example.test", "self-signed
// certificate").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavo::upload {

/// What kind of failure kept the API from answering.
enum class NoAnswerKind {
  Unreachable,            ///< no connection, no answer in time, a gateway says the API is away
  CertificateNotTrusted,  ///< the API's TLS certificate failed verification
};

struct NoAnswerReason {
  NoAnswerKind kind = NoAnswerKind::Unreachable;
  std::string text;  ///< a few words in lower case; empty when nothing better than "unreachable"
};

/// The reason for libcurl's result `curlCode` with its error text `message`
/// and the system's error number `osErrno` (0: none).
NoAnswerReason DescribeNoAnswer(int curlCode, int osErrno, std::string_view message);

/// The reason for the error of a request that got no final answer (see
/// TransferFailedDetail); an error without that detail (a redirect loop,
/// the client shut down) is named by its own text.
NoAnswerReason DescribeNoAnswer(const base::Error& err);

/// The reason for a gateway's answer `status` (502, 503, 504) that says the
/// API behind it is away.
NoAnswerReason DescribeGatewayAnswer(int status);

}  // namespace tavo::upload
