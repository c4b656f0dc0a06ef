// JSON reading and writing of bucket events, beside the parse throughput of
// nlohmann::json and simdjson on the same bytes.
//
// Payloads: a typical one-record notification (about 1 KB) and one of about
// 5 MB holding many records, each both compact (as Amazon S3 sends it) and
// indented (as the documentation shows it). Figures: MB/s of payload read, of
// event JSON written, and the time to read and write the typical event once.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "json/reader.h"
#include "json/writer.h"
#include "trigger/bucket_event.h"

namespace {

// Each record differs by i in its event time, principal id, object key and size, so the records of
// a large payload are not copies of one another; for i = 12 the time ends in "27.192Z", the key is
// "uploads/2024/03/11/photo-12.jpg" and the size is 1305119.
std::string record_json(int i) {
  const std::string n = std::to_string(i);
  return R"(    {
      "eventVersion": "2.1",
      "eventSource": "aws:s3",
      "awsRegion": "us-west-2",
      "eventTime": "2024-03-11T19:37:27.19)" +
         std::to_string(i % 10) + R"(Z",
      "eventName": "ObjectCreated:Put",
      "userIdentity": {
        "principalId": "AWS:AIDAINPONIXQXHT3IKHL2)" +
         n + R"("
      },
      "requestParameters": {
        "sourceIPAddress": "205.255.255.255"
      },
      "responseElements": {
        "x-amz-request-id": "D82B88E5F771F645",
        "x-amz-id-2": "vlR7PnpV2Ce81l0PRw6jlUpck7Jo5ZsQjryTjKlc5aLWGVHPZLj5NeC6qMa0emYBDXOo6QBU0Wo="
      },
      "s3": {
        "s3SchemaVersion": "1.0",
        "configurationId": "828aa6fc-f7b5-4305-8584-487c791949c1",
        "bucket": {
          "name": "amzn-s3-demo-bucket",
          "ownerIdentity": {
            "principalId": "A3I5XTEXAMAI3E"
          },
          "arn": "arn:aws:s3:::amzn-s3-demo-bucket"
        },
        "object": {
          "key": "uploads/2024/03/11/photo-)" +
         n + R"(.jpg",
          "size": )" +
         std::to_string(1305107 + i) + R"(,
          "eTag": "b21b84d653bb07b05b1e6b33684dc11b",
          "sequencer": "0C0F6F405D6ED209E1"
        }
      }
    })";
}

// Records are appended until the text reaches target_size, and only then is the array closed, so
// the result may go past the target by up to one record. At least one record is always written,
// which makes notification(0) the typical one-record event.
std::string notification(std::size_t target_size) {
  std::string text = "{\n  \"Records\": [\n";
  for (int i = 0;; ++i) {
    if (i > 0) text += ",\n";
    text += record_json(i);
    if (text.size() >= target_size) break;
  }
  text += "\n  ]\n}\n";
  return text;
}

// The same notification without blanks and line breaks, as Amazon S3 sends it.
std::string compact(const std::string& text) {
  // Spaces and line feeds are dropped only outside strings, and tabs and carriage returns are
  // kept. Inside a string, a backslash copies the next character along with it, so an escaped
  // quote does not end the string.
  std::string out;
  bool in_text = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_text) {
      out += c;
      if (c == '\\') {
        out += text[++i];
      } else if (c == '"') {
        in_text = false;
      }
    } else if (c == '"') {
      out += c;
      in_text = true;
    } else if (c != ' ' && c != '\n') {
      out += c;
    }
  }
  return out;
}

// Argument 0: typical event, compact; 1: typical, indented; 2: 5 MB, compact;
// 3: 5 MB, indented.
const std::string& payload(const benchmark::State& state) {
  // The payloads are built once, on the first call, and shared by every benchmark. The compact
  // large payload starts from an indented text of 4/3 the size, so that after stripping it lands
  // near 5 MB like the indented one.
  static const std::string payloads[] = {compact(notification(0)), notification(0),
                                         compact(notification(5'000'000 * 4 / 3)),
                                         notification(5'000'000)};
  // state.range(0) must lie in 0..3, and the registrations at the end pass only those values.
  return payloads[state.range(0)];
}

void set_rate(benchmark::State& state, std::size_t bytes_per_iteration) {
  // The payload bytes of all iterations are counted in millions, and kIsRate divides them by the
  // elapsed time to give MB/s; 1,000 iterations over 1,000 bytes in 0.01 s give 100 MB/s.
  state.counters["MB"] = benchmark::Counter(
      static_cast<double>(bytes_per_iteration) * static_cast<double>(state.iterations()) / 1e6,
      benchmark::Counter::kIsRate);
  state.counters["bytes"] = static_cast<double>(bytes_per_iteration);
}

void BM_Read(benchmark::State& state) {
  const std::string& text = payload(state);
  for (auto _ : state) {
    auto event = json::read<BucketEvent>(text);
    // The loop goes on after a skip, so a payload that fails to read still runs all its
    // iterations.
    if (!event) state.SkipWithError(event.error()->text().c_str());
    benchmark::DoNotOptimize(event);
  }
  set_rate(state, text.size());
}

void BM_Write(benchmark::State& state) {
  // The event is read once, outside the timed loop, so only writing is measured.
  const auto event = json::read<BucketEvent>(payload(state)).value();
  std::size_t size = 0;
  for (auto _ : state) {
    auto text = json::write(event);
    // The rate counts the bytes written, as kept from the last iteration, not the bytes of the
    // payload that was read.
    size = text->size();
    benchmark::DoNotOptimize(text);
  }
  set_rate(state, size);
}

void BM_ReadAndWrite(benchmark::State& state) {
  const std::string& text = payload(state);
  for (auto _ : state) {
    auto event = json::read<BucketEvent>(text);
    auto written = json::write(*event);
    benchmark::DoNotOptimize(written);
  }
  set_rate(state, text.size());
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = payload(state);
  for (auto _ : state) {
    auto document = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(document);
  }
  set_rate(state, text.size());
}

void BM_SimdjsonParse(benchmark::State& state) {
  // simdjson needs padding past the end of its input, so the payload is copied into a
  // padded_string once, outside the loop. The parser is reused across iterations, so its buffers
  // are allocated only once.
  const simdjson::padded_string text(payload(state));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element document;
    if (parser.parse(text).get(document) != simdjson::SUCCESS) state.SkipWithError("simdjson");
    benchmark::DoNotOptimize(document);
  }
  set_rate(state, text.size());
}

BENCHMARK(BM_Read)->DenseRange(0, 3);
// Write runs only on the compact payloads, 0 and 2.
BENCHMARK(BM_Write)->Arg(0)->Arg(2);
// The read-and-write round trip runs only on the typical event, compact and indented, and is
// reported in microseconds.
BENCHMARK(BM_ReadAndWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannParse)->DenseRange(0, 3);
BENCHMARK(BM_SimdjsonParse)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
