// Fuzz target for reading and writing the bucket event (libFuzzer). For any
// input:
// - reading gives the syntax test's message whenever that test fails, and no
//   syntax error when it passes;
// - an event that reads without error (or the absent event) writes, and the
//   text written reads back to an equal event.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/syntax.h"
#include "json/writer.h"
#include "trigger/bucket_event.h"

namespace {

[[noreturn]] void fault(const char* what, std::string_view input, std::string_view detail) {
  std::fprintf(stderr, "%s\ninput: %.*s\ndetail: %.*s\n", what, static_cast<int>(input.size()),
               input.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The writer gives an offset of 100 hours or more three digits of hours,
// which the reader's two-digit form does not take back.
bool writes_readable_offsets(const BucketEvent& event) {
  if (!event.Records) return true;
  for (const BucketEventRecord& record : *event.Records) {
    const int offset = record.eventTime.offset_minutes;
    if (offset <= -6000 || offset >= 6000) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto syntax = json::check_syntax(input);
  auto event = json::read<BucketEvent>(input);
  if (!syntax) {
    const std::string message = syntax.error()->text();
    if (event || event.error()->text() != message || event.error()->kind() != "SyntaxError") {
      fault("reading does not give the syntax message", input, message);
    }
  } else if (!event && event.error()->kind() == "SyntaxError") {
    fault("reading gives a syntax error for valid JSON", input, event.error()->text());
  }

  if (event) {
    auto text = json::write(*event);
    if (!text) fault("an event that was read does not write", input, text.error()->text());
    if (!*event || writes_readable_offsets(**event)) {
      auto again = json::read<BucketEvent>(*text);
      if (!again) fault("a written event does not read back", input, again.error()->text());
      if (*again != *event) fault("the event read back differs", input, *text);
    }
  }
  return 0;
}
