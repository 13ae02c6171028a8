// Duration text: the short human form in which the daemon prints a span of time,
// such as "850ns", "12.5µs", "3.217ms", "1.5s", "2m3s" or "168h0m0s".
//
// The largest unit that fits is used below a second (ns, µs, ms, with up to three
// fraction digits for µs and six for ms); from one second on the span is composed of
// hours, minutes and seconds, the seconds with up to nine fraction digits. Trailing
// zeros of a fraction are dropped, a zero span is "0s" and a negative one starts with
// "-". The micro sign is U+00B5, written in UTF-8. Pure function; safe from any thread.
#pragma once

#include <chrono>
#include <string>

namespace conntally::util {

std::string DurationText(std::chrono::nanoseconds d);

}  // namespace conntally::util
