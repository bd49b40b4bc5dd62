// Signature Version 4 against the worked examples of the object store's
// public documentation (example keys, bucket "examplebucket", 2013-05-24).
#include "devserver/sigv4.h"

#include <gtest/gtest.h>

#include "support/matchers.h"

namespace zelvo::devserver::sigv4 {
namespace {

const Keys kExampleKeys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
constexpr std::string_view kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

Time exampleTime() {
  auto t = Time::Parse("2013-05-24T00:00:00Z");
  EXPECT_OK(t);
  return *t;
}

TEST(SigV4, SignsTheDocumentedGetObjectWithRange) {
  Request r;
  r.method = "GET";
  r.path = "/test.txt";
  r.headers = {{"host", "examplebucket.s3.amazonaws.com"}, {"range", "bytes=0-9"}};
  r.payloadHash = std::string(kEmptySHA256);
  std::string auth = Authorize(kExampleKeys, r, exampleTime(), "us-east-1");
  EXPECT_EQ(auth,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(r.headers["x-amz-date"], "20130524T000000Z");
  EXPECT_EQ(CanonicalRequest(r),
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SigV4, PresignsTheDocumentedGetObjectURL) {
  Request r;
  r.method = "GET";
  r.path = "/test.txt";
  r.headers = {{"host", "examplebucket.s3.amazonaws.com"}};
  EXPECT_EQ(Presign(kExampleKeys, r, exampleTime(), 86400, "us-east-1"),
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
            "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, EncodesAndSortsTheQuery) {
  // The part number sorts after the upload id once encoded; values with
  // "=", "/" and "+" are encoded, so the signature covers what is sent.
  Request r;
  r.method = "PUT";
  r.path = "/b/k";
  r.query = {{"uploadId", "a+b/c="}, {"partNumber", "2"}};
  r.headers = {{"host", "h:1"}};
  r.payloadHash = std::string(kUnsignedPayload);
  EXPECT_EQ(CanonicalRequest(r), "PUT\n/b/k\npartNumber=2&uploadId=a%2Bb%2Fc%3D\nhost:h:1\n\nhost\nUNSIGNED-PAYLOAD");
  EXPECT_EQ(URIEncode("a b~/_.-", false), "a%20b~/_.-");
  EXPECT_EQ(URIEncode("\xff"), "%FF");
}

}  // namespace
}  // namespace zelvo::devserver::sigv4
