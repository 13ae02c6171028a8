// The protobuf exposition forms of a metric family, each as one
// io.prometheus.client.MetricFamily message (see metrics.proto): length-delimited binary,
// multi-line text and single-line text.
//
// Encoders append to a caller's string and trust their input to be a gathered family.
// Stateless; safe for use from any thread.
#pragma once

#include <string>

#include "prom/model.h"

namespace conntally::prom {

// The message's length as a varint, then the message, byte for byte as the protobuf
// runtime would write it.
void EncodeProtoDelimited(const MetricFamily& family, std::string* out);

// The message in protobuf text form, one field per line, then a line feed.
void EncodeProtoText(const MetricFamily& family, std::string* out);

// The message in protobuf text form on one line, then a line feed.
void EncodeProtoCompactText(const MetricFamily& family, std::string* out);

}  // namespace conntally::prom
