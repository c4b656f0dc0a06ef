/*
 * Tests how the S3 bucket event reads from JSON and writes back to it. reread and read_error take
 * the text through json::read and json::write and give back the result or the error as text, so
 * each expectation compares strings. The cases cover a full event byte for byte, absent and null
 * parts, the forms of dates, escapes and numbers, keys matched without regard to case, keys that
 * appear twice, and the wording of read errors.
 */
#include "trigger/bucket_event.h"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace {

// An error is returned as text with a prefix instead of failing the test, so the comparison shows
// which step failed and its message.
std::string reread(std::string_view payload) {
  auto event = json::read<BucketEvent>(payload);
  if (!event) return "error: " + event.error()->text();
  auto text = json::write(*event);
  if (!text) return "write error: " + text.error()->text();
  return *text;
}

std::string read_error(std::string_view payload) {
  auto event = json::read<BucketEvent>(payload);
  return event ? "no error" : event.error()->text();
}

// Gives a default record when reading fails or does not give exactly one record, so the
// expectations after it fail instead of reading through an empty result.
BucketEventRecord only_record(std::string_view record_json) {
  auto event = json::read<BucketEvent>(R"({"Records":[)" + std::string(record_json) + "]}");
  EXPECT_TRUE(event.has_value()) << record_json << ": " << event.error()->text();
  if (!event || !*event || !(*event)->Records || (*event)->Records->size() != 1) return {};
  return (*event)->Records->front();
}

TEST(BucketEvent, WorkedExampleByteForByte) {
  const std::string payload = R"({
    "Records": [{
      "eventVersion": "2.1", "eventSource": "aws:s3", "awsRegion": "eu-west-1",
      "eventTime": "2020-06-01T12:34:56.000Z", "eventName": "ObjectCreated:Put",
      "userIdentity": {"principalId": "P1"},
      "requestParameters": {"sourceIPAddress": "192.0.2.10"},
      "responseElements": {"x-amz-request-id": "R1", "x-amz-id-2": "I2"},
      "s3": {"s3SchemaVersion": "1.0", "configurationId": "c1",
        "bucket": {"name": "photos-in", "ownerIdentity": {"principalId": "P2"},
                   "arn": "arn:aws:s3:::photos-in"},
        "object": {"key": "a<b\"c.jpg", "size": 1024, "eTag": "e1", "sequencer": "s1"}}
    }]
  })";
  const std::string expected =
      R"({"Records":[{"eventVersion":"2.1","eventSource":"aws:s3","awsRegion":"eu-west-1",)"
      R"("eventTime":"2020-06-01T12:34:56Z","eventName":"ObjectCreated:Put","userIdentity":)"
      R"({"principalId":"P1"},"requestParameters":{"sourceIPAddress":"192.0.2.10"},)"
      R"("responseElements":{"x-amz-id-2":"I2","x-amz-request-id":"R1"},"s3":{"s3SchemaVersion":)"
      R"("1.0","configurationId":"c1","bucket":{"name":"photos-in","ownerIdentity":)"
      R"({"principalId":"P2"},"arn":"arn:aws:s3:::photos-in"},"object":{"key":"a\u003cb\"c.jpg",)"
      R"("size":1024,"urlDecodedKey":"","versionId":"","eTag":"e1","sequencer":"s1"}}}]})";
  // A guard on the literal itself, so that a change to the expected text cannot go unnoticed.
  ASSERT_EQ(expected.size(), 564u);
  EXPECT_EQ(reread(payload), expected);
}

TEST(BucketEvent, EmptyShapes) {
  const std::string empty_record =
      R"({"Records":[{"eventVersion":"","eventSource":"","awsRegion":"",)"
      R"("eventTime":"0001-01-01T00:00:00Z","eventName":"","userIdentity":{"principalId":""},)"
      R"("requestParameters":{"sourceIPAddress":""},"responseElements":null,"s3":)"
      R"({"s3SchemaVersion":"","configurationId":"","bucket":{"name":"","ownerIdentity":)"
      R"({"principalId":""},"arn":""},"object":{"key":"","size":0,"urlDecodedKey":"",)"
      R"("versionId":"","eTag":"","sequencer":""}}}]})";
  ASSERT_EQ(empty_record.size(), 418u);
  // An empty object and a null record both read as the zero record: empty strings, size 0,
  // eventTime as year 1, and responseElements absent, so it is written as null.
  EXPECT_EQ(reread(R"({"Records":[{}]})"), empty_record);
  EXPECT_EQ(reread(R"({"Records":[null]})"), empty_record);
  // A missing Records and a null one both give the absent list, written as null; an empty list
  // stays an empty list.
  EXPECT_EQ(reread("{}"), R"({"Records":null})");
  EXPECT_EQ(reread(R"({"Records":null})"), R"({"Records":null})");
  EXPECT_EQ(reread(R"({"Records":[]})"), R"({"Records":[]})");
  // A top-level null reads as the absent event, which writes as "null".
  EXPECT_EQ(reread(" null "), "null");
  EXPECT_EQ(json::write(std::optional<BucketEvent>()).value(), "null");
}

TEST(BucketEvent, FieldValuesRoundTrip) {
  // The "-00:00" offset reads as offset zero and is written back as "Z"; an empty responseElements
  // object stays {} and does not become null.
  auto r = only_record(R"({"eventTime":"2020-06-01T14:34:56-00:00","responseElements":{},)"
                       R"("s3":{"object":{"size":-5,"key":"\u003c\/\b"}}})");
  EXPECT_EQ(r.eventTime, (json::DateTime{2020, 6, 1, 14, 34, 56, 0, 0}));
  EXPECT_EQ(r.s3.object.size, -5);
  EXPECT_EQ(r.s3.object.key, "</\b");
  auto text = json::write(BucketEvent{std::vector{r}}).value();
  EXPECT_NE(text.find(R"("eventTime":"2020-06-01T14:34:56Z")"), std::string::npos);
  EXPECT_NE(text.find(R"("responseElements":{},)"), std::string::npos);
  EXPECT_NE(text.find(R"("key":"\u003c/\u0008","size":-5,)"), std::string::npos);
}

TEST(BucketEvent, KeysFoldToTheirFields) {
  // Both keys match Records whatever their case; the later list wins, so two records remain.
  auto event = json::read<BucketEvent>(R"({"records":[{}],"RECORDS":[{},{}]})");
  ASSERT_TRUE(event && *event && (*event)->Records);
  EXPECT_EQ((*event)->Records->size(), 2u);
  // The expectations below show that these keys, each with non-ASCII bytes in place of one letter,
  // still fill key and size; "EVENTNAME" fills eventName, and "eventNam", which matches no field,
  // is skipped.
  auto r = only_record(
      "{\"s3\":{\"object\":{\"\xE2\x84\xAA"
      "ey\":\"k\",\"\xC5\xBFize\":7}},"
      "\"EVENTNAME\":\"n\",\"eventNam\":\"x\"}");
  EXPECT_EQ(r.s3.object.key, "k");
  EXPECT_EQ(r.s3.object.size, 7);
  EXPECT_EQ(r.eventName, "n");
}

TEST(BucketEvent, RepeatedRecordsListsMerge) {
  // The second Records list sets the length to one element, but that element is read into the
  // first record already there, so awsRegion "r" from the first list is kept.
  auto event =
      json::read<BucketEvent>(R"({"Records":[{"eventName":"a","awsRegion":"r"},{"eventName":"b"}],)"
                              R"("Records":[{"eventName":"c","s3":{"bucket":{"name":"n"}}}]})");
  ASSERT_TRUE(event && *event && (*event)->Records);
  ASSERT_EQ((*event)->Records->size(), 1u);
  const auto& r = (*event)->Records->front();
  EXPECT_EQ(r.eventName, "c");
  EXPECT_EQ(r.awsRegion, "r");
  EXPECT_EQ(r.s3.bucket.name, "n");
  // A repeated object key merges into the same field; a repeated map adds its keys, a later value
  // replaces an earlier one, and null gives an empty string.
  auto merged =
      only_record(R"({"s3":{"bucket":{"name":"b"}},"s3":{"object":{"key":"k"}},)"
                  R"("responseElements":{"a":"1","b":"2"},"responseElements":{"b":"3","c":null}})");
  EXPECT_EQ(merged.s3.bucket.name, "b");
  EXPECT_EQ(merged.s3.object.key, "k");
  EXPECT_EQ(merged.responseElements, (json::StringMap{{"a", "1"}, {"b", "3"}, {"c", ""}}));
}

// Messages name the type and field that held the value, and the type that it could not take.
TEST(BucketEvent, ErrorMessagesNameTheRecordTypeAndKey) {
  const std::string pre = "json: cannot unmarshal ";
  EXPECT_EQ(read_error(R"({"Records":[{},3]})"),
            pre + "number into field BucketEvent.Records of type BucketEventRecord");
  EXPECT_EQ(read_error(R"({"Records":[{"eventVersion":2.1}]})"),
            pre + "number into field BucketEventRecord.eventVersion of type std::string");
  EXPECT_EQ(read_error(R"({"Records":[{"s3":{"object":{"size":"1024"}}}]})"),
            pre + "string into field BucketObject.size of type std::int64_t");
  // For a number that the integer field cannot take, the message quotes the number's text as it
  // was written.
  EXPECT_EQ(read_error(R"({"Records":[{"s3":{"object":{"size":1e3}}}]})"),
            pre + "number 1e3 into field BucketObject.size of type std::int64_t");
  EXPECT_EQ(read_error(R"({"Records":[{"responseElements":{"x-amz-id-2":false}}]})"),
            pre + "bool into field BucketEventRecord.responseElements of type std::string");
  EXPECT_EQ(read_error(R"({"Records":[{"userIdentity":"P"}]})"),
            pre + "string into field BucketEventRecord.userIdentity of type BucketUserIdentity");
  EXPECT_EQ(read_error(R"({"Records":{}})"),
            pre + "object into field BucketEvent.Records of type std::vector<BucketEventRecord>");
  EXPECT_EQ(read_error("[]"), pre + "array into value of type BucketEvent");
  // eventVersion's number is also a type error, but the time error is the one reported; the
  // lower-case "z" is not taken as a zone.
  EXPECT_EQ(read_error(R"({"Records":[{"eventVersion":1,"eventTime":"2020-06-01T12:34:56z"}]})"),
            R"(parsing time ""2020-06-01T12:34:56z"" as ""YYYY-MM-DDThh:mm:ssTZD"": )"
            R"(cannot parse "z"" as "TZD")");
  EXPECT_EQ(read_error(R"({"Records":[{"eventTime":"2020-06-01T24:00:00Z"}]})"),
            R"(parsing time ""2020-06-01T24:00:00Z"": hour out of range)");
  // Bytes before the opening brace make the text invalid JSON, so the error is a syntax error that
  // names the first of them.
  EXPECT_EQ(read_error("\xEF\xBB\xBF{}"),
            "invalid character '\xC3\xAF' looking for beginning of value");
}

}  // namespace
