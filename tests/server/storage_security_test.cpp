// Storage answers that used to be wrong: names the disk cannot hold, an object next to a folder
// of the same name, link lifetimes that overflow, links to names with '?', '#' or '%', uploaded
// pages served as pages, operations this server does not offer, byte ranges; and uploads streamed
// to disk.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/http.hpp"
#include "raw_client.hpp"
#include "road_fixture.hpp"
#include "storage/objects.hpp"

namespace road {
namespace {

// What the backend's JavaScript client does to the link it is given (JavaScript's encodeURI).
std::string encode_uri(const std::string& s) {
  // What encodeURI leaves alone besides letters and digits. '%' is not in the list, so an escape
  // already in the link is escaped again: "%3F" becomes "%253F".
  static const std::string keep = ";,/?:@&=+$-_.!~*'()#";
  std::string out;
  // Room for '%', two digits and the closing zero.
  char hex[4];
  // The bytes are read as unsigned: a negative value is not allowed in `isalnum` and would print
  // as more than two digits. "ñ", the bytes C3 B1 in UTF-8, becomes "%C3%B1".
  for (unsigned char c : s) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string::npos) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// A link used as it is by a client that only escapes what cannot travel in a request line.
std::string escape_unsafe(const std::string& s) {
  std::string out;
  char hex[4];
  for (unsigned char c : s) {
    // '%' is not in this list, so escapes already in the link pass unchanged: "%3F" stays "%3F",
    // where `encode_uri` makes "%253F" of it.
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// An object path as a request path: every segment percent-encoded.
std::string path_of(const std::string& name) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    // For the last segment `slash` is npos and the count is huge; `substr` cuts it at the end of
    // the string. Slashes are put back unencoded, so "dir?/in#side" keeps its two segments while
    // '?' and '#' are escaped within them.
    out += quorella_local::url_encode(name.substr(start, slash - start));
    if (slash == std::string::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

// Requests to the storage routes as a given account. Object names are passed in plain form and
// encoded here, except in `get_exact`, whose caller decides on each byte.
class Storage : public Road {
 protected:
  httplib::Result put(const Account& a, const std::string& name, const std::string& bytes,
                      const std::string& type = "audio/mpeg") {
    return backend().Post("/storage/v1/object/audio-uploads/" + path_of(name), bearer(a), bytes, type);
  }
  // The body is taken as text, so a test can send numbers with their exact digits, wrong types or
  // no field at all.
  httplib::Result sign_raw(const Account& a, const std::string& name, const std::string& body) {
    return backend().Post("/storage/v1/object/sign/audio-uploads/" + path_of(name), bearer(a), body, "application/json");
  }
  // The name travels in the JSON body and not in the path, so it is not percent-encoded.
  httplib::Result remove(const Account& a, const std::string& name) {
    return backend().Delete("/storage/v1/object/audio-uploads", bearer(a), json{{"prefixes", {name}}}.dump(),
                            "application/json");
  }
  // GET of a path that is sent exactly as given.
  httplib::Result get_exact(const std::string& target, const httplib::Headers& h = {}) {
    httplib::Client c = backend();
    // Otherwise the library would encode the target itself, and the test could not tell which form
    // the server had received.
    c.set_url_encode(false);
    return c.Get(target, h);
  }
  // Needs a response to be there. With exceptions off, a body that is not JSON gives a discarded
  // value instead of throwing in the parser.
  static json body(const httplib::Result& r) { return json::parse(r->body, nullptr, false); }
};

// The steps form one story on one account: most of them depend on what the earlier ones stored or
// removed, so their order cannot change.
TEST_F(Storage, NamesTheDiskCannotHoldAreRefusedNotFailed) {
  const Account ana = account("ana");
  const std::string home = "audio-temp/" + ana.id + "/";
  struct Step {
    const char* what;
    std::function<httplib::Result()> run;
    int status;
    const char* status_code;  // body statusCode, "" for success
  };
  // The same name is used in turn as an object and as a folder, which a disk cannot hold at the
  // same time.
  const std::string x = home + "x";
  // Common file systems allow 255 bytes in a name, so 255 has to work and 256 has to be refused,
  // for folders as well. The last step succeeds only if removing x/inner.mp3 also clears away the
  // empty folder x.
  const Step steps[] = {
      {"segment of 255 bytes", [&] { return put(ana, home + std::string(255, 'a'), "1"); }, 200, ""},
      {"segment of 256 bytes", [&] { return put(ana, home + std::string(256, 'a'), "1"); }, 400, "400"},
      {"folder segment of 256 bytes", [&] { return put(ana, home + std::string(256, 'b') + "/c.mp3", "1"); }, 400, "400"},
      {"object x", [&] { return put(ana, x, "1"); }, 200, ""},
      {"x/inner.mp3 next to object x", [&] { return put(ana, x + "/inner.mp3", "2"); }, 400, "400"},
      {"x/deeper/inner.mp3 next to object x", [&] { return put(ana, x + "/deeper/inner.mp3", "2"); }, 400, "400"},
      {"remove x", [&] { return remove(ana, x); }, 200, ""},
      {"x/inner.mp3 alone", [&] { return put(ana, x + "/inner.mp3", "2"); }, 200, ""},
      {"object x next to folder x", [&] { return put(ana, x, "1"); }, 400, "400"},
      {"upsert of x next to folder x", [&] {
         // Permission to overwrite covers objects, not a folder of the same name.
         auto h = bearer(ana);
         h.emplace("x-upsert", "true");
         return backend().Post("/storage/v1/object/audio-uploads/" + path_of(x), h, "1", "audio/mpeg");
       }, 400, "400"},
      {"remove x/inner.mp3", [&] { return remove(ana, x + "/inner.mp3"); }, 200, ""},
      {"object x once its folder is gone", [&] { return put(ana, x, "1"); }, 200, ""},
  };
  for (const auto& s : steps) {
    auto r = s.run();
    // No response at all would mean that the request failed and was not refused.
    ASSERT_TRUE(r) << s.what;
    EXPECT_EQ(r->status, s.status) << s.what << ": " << r->body;
    // An empty code marks a step that should succeed; its body has no error fields to compare.
    if (*s.status_code) {
      EXPECT_EQ(body(r)["statusCode"], s.status_code) << s.what;
      EXPECT_EQ(body(r)["code"], "InvalidKey") << s.what;
    }
  }
  // The signed link of the long name works too.
  const std::string long_name = home + std::string(255, 'a');
  auto signed_ = sign_raw(ana, long_name, R"({"expiresIn":60})");
  ASSERT_EQ(signed_->status, 200);
  EXPECT_EQ(get_exact("/storage/v1" + escape_unsafe(body(signed_)["signedURL"]))->body, "1");
}

TEST_F(Storage, LinkLifetimesOutsideOneSecondToTenYearsAreRefused) {
  const Account ana = account("ana");
  const std::string name = "audio-temp/" + ana.id + "/a.mp3";
  // The object exists, so a 400 below can only be about the lifetime.
  ASSERT_EQ(put(ana, name, "audio")->status, 200);
  struct Case {
    const char* body;
    bool ok;
  };
  // Both limits are built from the server's own constant, so the cases on either side of the edge
  // move with it.
  const std::string max = std::to_string(quorella_local::kMaxLinkSeconds);
  const std::string over = std::to_string(quorella_local::kMaxLinkSeconds + 1);
  // The big numbers sit on integer edges. 9223372036854775808 is 2^63, one too many for a signed
  // 64-bit integer; one less fits, but overflows once the current time is added.
  // 18446744073709551615 is 2^64 - 1, which turns into -1 when read as signed. 0.5 would be cut to
  // 0.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"expiresIn":1e300})", false},
      {R"({"expiresIn":9223372036854775808})", false},
      {R"({"expiresIn":9223372036854775807})", false},
      {R"({"expiresIn":18446744073709551615})", false},
      {R"({"expiresIn":-7200})", false},
      {R"({"expiresIn":0})", false},
      {R"({"expiresIn":0.5})", false},
      {R"({"expiresIn":"7200"})", false},
      {R"({"expiresIn":null})", false},
      {R"({})", false},
      {R"({"expiresIn":)" + over + "}", false},
      {R"({"expiresIn":1})", true},
      {R"({"expiresIn":7200})", true},
      {R"({"expiresIn":)" + max + "}", true},
  };
  for (const auto& [b, ok] : cases) {
    auto r = sign_raw(ana, name, b);
    ASSERT_TRUE(r) << b;
    if (!ok) {
      EXPECT_EQ(r->status, 400) << b;
      EXPECT_EQ(body(r)["code"], "InvalidRequest") << b;
      // A refused request has no link to open.
      continue;
    }
    // The longest lifetime goes through here too, so the sum of now and the maximum is tested by
    // really opening the link.
    ASSERT_EQ(r->status, 200) << b << ": " << r->body;
    // A fresh link opens (the expiry lies ahead, not wrapped into the past).
    auto got = get_exact("/storage/v1" + body(r)["signedURL"].get<std::string>());
    EXPECT_EQ(got->status, 200) << b << ": " << got->body;
    EXPECT_EQ(got->body, "audio") << b;
  }
}

TEST_F(Storage, SignedLinksOpenForEveryNameAsTheClientBuildsThem) {
  const Account ana = account("ana");
  const std::string home = "audio-temp/" + ana.id + "/";
  // "x%41.mp3" and "xA.mp3" are both stored: each link opens its own object.
  const std::vector<std::string> names = {"plain.mp3",   "con espacio.mp3", "Comité ñ.mp3", "a?b.mp3",
                                          "a#b.mp3",     "100%.mp3",        "x%41.mp3",     "xA.mp3",
                                          "a&b=c;d+e.mp3", "%3F.mp3",       "dir?/in#side/f%.mp3"};
  // The content repeats the name, so the bytes that come back tell which object was opened. All
  // are stored before the first link is made, so a mix-up would find its wrong target.
  for (const auto& n : names) ASSERT_EQ(put(ana, home + n, "bytes of " + n)->status, 200) << n;
  for (const auto& n : names) {
    auto r = sign_raw(ana, home + n, R"({"expiresIn":600})");
    ASSERT_EQ(r->status, 200) << n << ": " << r->body;
    const std::string link = body(r)["signedURL"];
    // The link keeps its shape: one query, no fragment.
    EXPECT_EQ(link.rfind("/object/sign/audio-uploads/", 0), 0u) << link;
    // The first '?' has to be the one of "?token="; one from the name would have to be escaped.
    EXPECT_EQ(link.find('?'), link.find("?token=")) << link;
    // A client does not send what follows a '#', so the token would be lost.
    EXPECT_EQ(link.find('#'), std::string::npos) << link;
    // The two forms differ where the link holds a '%': one escapes it again, the other leaves it.
    // Both have to reach the same object.
    for (const auto& target : {encode_uri("/storage/v1" + link), escape_unsafe("/storage/v1" + link)}) {
      auto got = get_exact(target);
      ASSERT_TRUE(got) << target;
      EXPECT_EQ(got->status, 200) << n << " via " << target << ": " << got->body;
      EXPECT_EQ(got->body, "bytes of " + n) << n << " via " << target;
    }
  }
  // A link opens only its own object, whatever is done to its path.
  auto r = sign_raw(ana, home + "xA.mp3", R"({"expiresIn":600})");
  const std::string link = body(r)["signedURL"];
  // Cut from the '?' onwards, so it can be put straight behind another path.
  const std::string token = link.substr(link.find("?token="));
  // The token of "xA.mp3" on the path of its lookalike. Decoded twice, that path names xA.mp3
  // itself, so the answer may be a refusal or xA's own bytes; only the bytes of the other object
  // are ruled out.
  auto lookalike = get_exact("/storage/v1/object/sign/audio-uploads/" + path_of(home + "x%41.mp3") + token);
  EXPECT_NE(lookalike->body, "bytes of x%41.mp3");
  auto other = get_exact("/storage/v1/object/sign/audio-uploads/" + path_of(home + "plain.mp3") + token);
  EXPECT_EQ(other->status, 400);
}

// Each object is fetched by signed link and by its owner, because both ways have to send the same
// protective headers.
TEST_F(Storage, ServedObjectsAreNeverSniffedAndOnlyAudioIsShownInline) {
  const Account ana = account("ana");
  const std::string home = "audio-temp/" + ana.id + "/";
  struct Case {
    const char* name;
    const char* type;
    bool inline_;
  };
  // The last type has capitals and a parameter, so the test for audio has to ignore both.
  // "text/plain" with a charset checks that a parameter does not change the outcome on the other
  // side.
  const Case cases[] = {{"page.html", "text/html", false},
                        {"image.svg", "image/svg+xml", false},
                        {"script.js", "application/javascript", false},
                        {"blob", "application/octet-stream", false},
                        {"texto.txt", "text/plain; charset=utf-8", false},
                        {"grabación.mp3", "audio/mpeg", true},
                        {"voz.webm", "Audio/WebM;codecs=opus", true}};
  for (const auto& c : cases) {
    // The content is a page with a script whatever type is declared, audio included: the case
    // where a browser that guesses the type would do harm.
    ASSERT_EQ(put(ana, home + c.name, "<html><script>alert(1)</script></html>", c.type)->status, 200) << c.name;
    auto s = sign_raw(ana, home + c.name, R"({"expiresIn":600})");
    const auto via_link = get_exact(encode_uri("/storage/v1" + body(s)["signedURL"].get<std::string>()));
    const auto via_owner = get_exact("/storage/v1/object/authenticated/audio-uploads/" + path_of(home + c.name), bearer(ana));
    // Pointers, because a `Result` can be moved but not copied into the list.
    for (const httplib::Result* r : {&via_link, &via_owner}) {
      const httplib::Result& got = *r;
      ASSERT_TRUE(got) << c.name;
      ASSERT_EQ(got->status, 200) << c.name;
      EXPECT_EQ(got->get_header_value("X-Content-Type-Options"), "nosniff") << c.name;
      // The type comes back letter for letter as it was uploaded, capitals included.
      EXPECT_EQ(got->get_header_value("Content-Type"), c.type) << c.name;
      const std::string disposition = got->get_header_value("Content-Disposition");
      if (c.inline_) {
        // A missing header reads as an empty string, so this means that no disposition was sent.
        EXPECT_EQ(disposition, "") << c.name;
      } else {
        EXPECT_EQ(disposition.rfind("attachment;", 0), 0u) << c.name << ": " << disposition;
        EXPECT_NE(disposition.find(quorella_local::url_encode(c.name)), std::string::npos) << disposition;
      }
    }
  }
}

TEST_F(Storage, OperationsThisServerDoesNotOfferSaySo) {
  const Account ana = account("ana");
  const std::string obj = "audio-temp/" + ana.id + "/a.mp3";
  // The object is there, so info, move and copy are not refused for want of a source.
  ASSERT_EQ(put(ana, obj, "audio")->status, 200);
  struct Case {
    const char* method;
    std::string path;
    std::string body;
  };
  // The requests are well formed, so it is the operation that is refused and not its input.
  const Case cases[] = {
      {"POST", "/object/list/audio-uploads", R"({"prefix":"","limit":100})"},
      {"POST", "/object/list-v2/audio-uploads", R"({"prefix":""})"},
      {"GET", "/object/info/audio-uploads/" + obj, ""},
      {"GET", "/object/info/authenticated/audio-uploads/" + obj, ""},
      {"POST", "/object/move", json{{"bucketId", "audio-uploads"}, {"sourceKey", obj}, {"destinationKey", obj + "2"}}.dump()},
      {"POST", "/object/copy", json{{"bucketId", "audio-uploads"}, {"sourceKey", obj}, {"destinationKey", obj + "2"}}.dump()},
      {"POST", "/object/upload/sign/audio-uploads/" + obj + "3", "{}"},
      {"PUT", "/object/upload/sign/audio-uploads/" + obj + "3?token=x", "audio"},
      {"POST", "/object/sign/audio-uploads", R"({"expiresIn":60,"paths":["a"]})"},
      {"GET", "/bucket", ""},
      {"GET", "/bucket/audio-uploads", ""},
      {"POST", "/bucket", R"({"id":"b","name":"b"})"},
      {"PUT", "/bucket/audio-uploads", R"({"public":true})"},
      {"POST", "/bucket/audio-uploads/empty", "{}"},
      {"DELETE", "/bucket/audio-uploads", "{}"},
      {"GET", "/render/image/authenticated/audio-uploads/" + obj, ""},
  };
  for (const auto& c : cases) {
    httplib::Client client = backend();
    const std::string path = "/storage/v1" + c.path;
    // `method` is a char pointer, so it is made a string before comparing; `==` on the pointers
    // would compare addresses. Whatever is not GET, PUT or POST is sent as DELETE.
    httplib::Result r = std::string(c.method) == "GET"    ? client.Get(path, bearer(ana))
                        : std::string(c.method) == "PUT"  ? client.Put(path, bearer(ana), c.body, "application/json")
                        : std::string(c.method) == "POST" ? client.Post(path, bearer(ana), c.body, "application/json")
                                                          : client.Delete(path, bearer(ana), c.body, "application/json");
    ASSERT_TRUE(r) << c.method << " " << c.path;
    // The HTTP status is 400 while the real code, 501, stands in the body, as a string.
    EXPECT_EQ(r->status, 400) << c.method << " " << c.path;
    const json b = body(r);
    EXPECT_EQ(b["statusCode"], "501") << c.method << " " << c.path << ": " << r->body;
    EXPECT_EQ(b["code"], "NotSupported") << c.path;
    EXPECT_NE(b["message"].get<std::string>().find("not supported"), std::string::npos) << r->body;
  }
  // A bucket that does not exist is still that, and what is offered still works.
  auto missing = backend().Post("/storage/v1/object/otro/" + obj, bearer(ana), "x", "audio/mpeg");
  // An unknown bucket has to keep its own message and not fall under the general "not supported".
  EXPECT_EQ(body(missing)["message"], "Bucket not found");
  auto owner = backend().Get("/storage/v1/object/authenticated/audio-uploads/" + obj, bearer(ana));
  // The attempts above included moving the object, emptying its bucket and deleting it; the bytes
  // are still there.
  EXPECT_EQ(owner->body, "audio");
}

TEST_F(Storage, UploadsAreWrittenToDiskAsTheyArriveAndNothingIsLeftOfFailedOnes) {
  // A cap of 3 MiB, 3145728 bytes, keeps the edge cases small enough to send in full.
  start([](quorella_local::Config& cfg) { cfg.max_upload_bytes = 3 * 1024 * 1024; });
  const Account ana = account("ana");
  const std::string home = "audio-temp/" + ana.id + "/";
  // Where an upload is staged while it arrives; the test looks at the disk directly because no
  // route shows it.
  const fs::path incoming = dir_.path / "data" / "objects" / ".incoming";
  // Exactly as large as the cap, so it has to be accepted, also as a form, whose whole body is
  // larger than the file in it.
  std::string big(3 * 1024 * 1024, '\0');
  // A pattern that varies along the file, so a lost, repeated or swapped block changes the
  // comparison below.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);

  // The client's multipart form: "cacheControl", then the file part named "".
  httplib::MultipartFormDataItems form = {{"cacheControl", "120", "", ""}, {"", big, "blob", "audio/mpeg"}};
  auto multi = backend().Post("/storage/v1/object/audio-uploads/" + home + "form.mp3", bearer(ana), form);
  ASSERT_EQ(multi->status, 200) << multi->body;
  auto raw = backend().Put("/storage/v1/object/audio-uploads/" + home + "raw.mp3", bearer(ana), big, "audio/mpeg");
  ASSERT_EQ(raw->status, 200) << raw->body;
  for (const char* n : {"form.mp3", "raw.mp3"}) {
    auto got = backend().Get("/storage/v1/object/authenticated/audio-uploads/" + home + n, bearer(ana));
    ASSERT_EQ(got->status, 200);
    // Compared as a plain bool, so a failure does not print 3 MiB of binary data.
    EXPECT_TRUE(got->body == big) << n;
    EXPECT_EQ(got->get_header_value("Content-Type"), "audio/mpeg");
  }
  // The form's "cacheControl" of 120 comes back as the lifetime in the header.
  EXPECT_EQ(backend().Get("/storage/v1/object/authenticated/audio-uploads/" + home + "form.mp3", bearer(ana))
                ->get_header_value("Cache-Control"),
            "max-age=120");

  // One byte over the cap, as a form (declared length within the form's allowance) and raw.
  const std::string over(3 * 1024 * 1024 + 1, 'x');
  httplib::MultipartFormDataItems over_form = {{"", over, "blob", "audio/mpeg"}};
  auto r1 = backend().Post("/storage/v1/object/audio-uploads/" + home + "over1.mp3", bearer(ana), over_form);
  auto r2 = backend().Post("/storage/v1/object/audio-uploads/" + home + "over2.mp3", bearer(ana), over, "audio/mpeg");
  for (const httplib::Result* r : {&r1, &r2}) {
    ASSERT_TRUE(*r);
    // As with other storage errors, the HTTP status is 400 and the body names the real code, here
    // "413".
    EXPECT_EQ((*r)->status, 400);
    EXPECT_EQ(body(*r)["statusCode"], "413") << (*r)->body;
  }
  // A client that goes away halfway.
  {
    // The block ends this client's life right after the send: 300000 of the 1000000 declared bytes
    // have gone out when the connection closes.
    RawClient quitter(app_->auth_port());
    quitter.send("POST /storage/v1/object/audio-uploads/" + home + "half.mp3 HTTP/1.1\r\nHost: x\r\napikey: " +
                 app_->ctx().cfg.anon_key + "\r\nAuthorization: Bearer " + ana.token +
                 "\r\nContent-Type: audio/mpeg\r\nContent-Length: 1000000\r\n\r\n" + std::string(300000, 'h'));
  }
  // Nothing of the failed uploads stays: no object, and the staging folder empties.
  for (const char* n : {"over1.mp3", "over2.mp3", "half.mp3"})
    EXPECT_EQ(backend().Get("/storage/v1/object/authenticated/audio-uploads/" + home + n, bearer(ana))->status, 400) << n;
  // The server notices the lost client in its own time, so the folder is polled for up to 600 *
  // 100 ms, a minute. `is_empty` throws on a missing path, so the folder itself has to stay.
  for (int i = 0; i < 600 && !fs::is_empty(incoming); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fs::is_empty(incoming));
}

// Byte ranges, which resumed downloads ask for: one range is answered with 206 and exactly its
// bytes (it used to come with status 200, as if it were the whole file, and a range past the end
// announced a huge length); several ranges or an If-Range naming another version of the file
// bring the whole file.
TEST_F(Storage, ByteRangesAnswerTheirBytesOrTheWholeFile) {
  // The release file is put on the disk by hand, not uploaded through a route.
  const fs::path releases = dir_.path / "data" / "releases" / "desktop";
  fs::create_directories(releases);
  std::string bytes(100000, '\0');
  // The pattern repeats only after 251 bytes and neighbours differ (0, 138, 25, ...), so a range
  // that is off by one byte does not match.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) % 251);
  // The stream is a temporary: it is flushed and closed at the end of the statement, before the
  // next request reads the file. Opening it also empties the old content.
  auto write = [&](const std::string& data) { std::ofstream(releases / "paquete.tar.gz", std::ios::binary) << data; };
  write(bytes);
  const std::string url = "/storage/v1/object/public/app-releases/desktop/paquete.tar.gz";
  const auto whole = backend().Get(url);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200);
  EXPECT_TRUE(whole->body == bytes);
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
  const std::string tag = whole->get_header_value("ETag");
  // An empty tag would make the loop below leave out If-Range, and the case with the matching tag
  // would test nothing.
  ASSERT_FALSE(tag.empty());

  struct Case {
    std::string range;
    std::string if_range;
    int status;
    std::string content_range;
    size_t offset, length;
  };
  // The file's last byte is 99999. "-100" counts from the end, so it starts at 100000 - 100 =
  // 99900. An end of 200000 is pulled back to 99999, which leaves 10 bytes from 99990. A start of
  // 100000 is the first one past the end, so it gets 416 and the true size.
  const Case cases[] = {
      {"bytes=1000-", "", 206, "bytes 1000-99999/100000", 1000, 99000},
      {"bytes=10-19", "", 206, "bytes 10-19/100000", 10, 10},
      {"bytes=-100", "", 206, "bytes 99900-99999/100000", 99900, 100},
      {"bytes=99990-200000", "", 206, "bytes 99990-99999/100000", 99990, 10},
      {"bytes=1000-", tag, 206, "bytes 1000-99999/100000", 1000, 99000},
      {"bytes=1000-", "\"otra-version\"", 200, "", 0, 100000},
      {"bytes=0-5,10-15", "", 200, "", 0, 100000},
      {"bytes=20-10", "", 416, "", 0, 0},  // not a range at all: refused by the HTTP library
      {"bytes=100000-", "", 416, "bytes */100000", 0, 0},
  };
  for (const auto& c : cases) {
    httplib::Headers h{{"Range", c.range}};
    if (!c.if_range.empty()) h.emplace("If-Range", c.if_range);
    const auto got = backend().Get(url, h);
    ASSERT_TRUE(got) << c.range;
    EXPECT_EQ(got->status, c.status) << c.range << " " << c.if_range;
    EXPECT_EQ(got->get_header_value("Content-Range"), c.content_range) << c.range;
    // A 416 carries no body; for a 200 the offset is 0 and the length is that of the whole file.
    EXPECT_TRUE(got->body == (c.status == 416 ? "" : bytes.substr(c.offset, c.length))) << c.range << ": " << got->body.size() << " bytes";
  }

  // The file replaced (same size, other bytes): the old tag no longer matches.
  const auto written = fs::last_write_time(releases / "paquete.tar.gz");
  std::string changed = bytes;
  // One bit, at an offset before the requested range. A 206 would give a tail that looks right,
  // and a client would join it to an outdated beginning.
  changed[5] ^= 1;
  write(changed);
  // Moved on by a second, because two quick writes may get the same time stamp and the size has
  // not changed either.
  fs::last_write_time(releases / "paquete.tar.gz", written + std::chrono::seconds(1));
  const auto fresh = backend().Get(url, {{"Range", "bytes=1000-"}, {"If-Range", tag}});
  ASSERT_TRUE(fresh);
  // The whole new file and not a part, although the range itself is valid.
  EXPECT_EQ(fresh->status, 200);
  EXPECT_TRUE(fresh->body == changed);
  EXPECT_NE(fresh->get_header_value("ETag"), tag);

  // Uploaded objects too.
  const Account ana = account("ana");
  const std::string name = "audio-temp/" + ana.id + "/voz.mp3";
  ASSERT_EQ(put(ana, name, bytes)->status, 200);
  auto h = bearer(ana);
  // An open range from 50 leaves 99950 of the 100000 bytes.
  h.emplace("Range", "bytes=50-");
  const auto part = backend().Get("/storage/v1/object/authenticated/audio-uploads/" + path_of(name), h);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_TRUE(part->body == bytes.substr(50));
}

}  // namespace
}  // namespace road
