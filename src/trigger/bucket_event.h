// The Amazon S3 event notification that each invocation delivers, as records
// that the JSON writer and reader walk. Field names are the JSON keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/date_time.h"
#include "json/record.h"

// The principal that caused the event, or the bucket's owner.
struct BucketUserIdentity {
  std::string principalId;

  static constexpr std::string_view type_name = "BucketUserIdentity";
  static constexpr auto fields =
      std::tuple{json::field("principalId", &BucketUserIdentity::principalId)};
  friend bool operator==(const BucketUserIdentity&, const BucketUserIdentity&) = default;
};

// The request that caused the event.
struct BucketRequestParameters {
  std::string sourceIPAddress;

  static constexpr std::string_view type_name = "BucketRequestParameters";
  static constexpr auto fields =
      std::tuple{json::field("sourceIPAddress", &BucketRequestParameters::sourceIPAddress)};
  friend bool operator==(const BucketRequestParameters&, const BucketRequestParameters&) = default;
};

// The bucket.
struct BucketInfo {
  std::string name;
  BucketUserIdentity ownerIdentity;
  std::string arn;

  static constexpr std::string_view type_name = "BucketInfo";
  static constexpr auto fields =
      std::tuple{json::field("name", &BucketInfo::name),
                 json::field("ownerIdentity", &BucketInfo::ownerIdentity),
                 json::field("arn", &BucketInfo::arn)};
  friend bool operator==(const BucketInfo&, const BucketInfo&) = default;
};

// The object. "key" stays URL-encoded as Amazon S3 sends it; "urlDecodedKey"
// holds only what a payload carries under that key.
struct BucketObject {
  std::string key;
  std::int64_t size = 0;
  std::string urlDecodedKey;
  std::string versionId;
  std::string eTag;
  std::string sequencer;

  static constexpr std::string_view type_name = "BucketObject";
  static constexpr auto fields =
      std::tuple{json::field("key", &BucketObject::key),
                 json::field("size", &BucketObject::size),
                 json::field("urlDecodedKey", &BucketObject::urlDecodedKey),
                 json::field("versionId", &BucketObject::versionId),
                 json::field("eTag", &BucketObject::eTag),
                 json::field("sequencer", &BucketObject::sequencer)};
  friend bool operator==(const BucketObject&, const BucketObject&) = default;
};

// The bucket and the object of one record.
struct BucketEntity {
  std::string s3SchemaVersion;
  std::string configurationId;
  BucketInfo bucket;
  BucketObject object;

  static constexpr std::string_view type_name = "BucketEntity";
  static constexpr auto fields = std::tuple{
      json::field("s3SchemaVersion", &BucketEntity::s3SchemaVersion),
      json::field("configurationId", &BucketEntity::configurationId),
      json::field("bucket", &BucketEntity::bucket), json::field("object", &BucketEntity::object)};
  friend bool operator==(const BucketEntity&, const BucketEntity&) = default;
};

// One record of a notification.
struct BucketEventRecord {
  std::string eventVersion;
  std::string eventSource;
  std::string awsRegion;
  json::DateTime eventTime;
  std::string eventName;
  BucketUserIdentity userIdentity;
  BucketRequestParameters requestParameters;
  std::optional<json::StringMap> responseElements;
  BucketEntity s3;

  static constexpr std::string_view type_name = "BucketEventRecord";
  static constexpr auto fields =
      std::tuple{json::field("eventVersion", &BucketEventRecord::eventVersion),
                 json::field("eventSource", &BucketEventRecord::eventSource),
                 json::field("awsRegion", &BucketEventRecord::awsRegion),
                 json::field("eventTime", &BucketEventRecord::eventTime),
                 json::field("eventName", &BucketEventRecord::eventName),
                 json::field("userIdentity", &BucketEventRecord::userIdentity),
                 json::field("requestParameters", &BucketEventRecord::requestParameters),
                 json::field("responseElements", &BucketEventRecord::responseElements),
                 json::field("s3", &BucketEventRecord::s3)};
  friend bool operator==(const BucketEventRecord&, const BucketEventRecord&) = default;
};

// An Amazon S3 event notification: its records in the order received.
struct BucketEvent {
  std::optional<std::vector<BucketEventRecord>> Records;

  static constexpr std::string_view type_name = "BucketEvent";
  static constexpr auto fields = std::tuple{json::field("Records", &BucketEvent::Records)};
  friend bool operator==(const BucketEvent&, const BucketEvent&) = default;
};
