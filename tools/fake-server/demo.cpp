// The demo scenario: a few HTTP download jobs of files the server serves itself.
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fake_server.h"

namespace qm::fakeserver {
namespace {

// A small ustar archive written by hand, so the demo can show an extraction without files of its own.
std::string tarOf(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  for (const auto& [name, data] : files) {
    // Each file starts with a 512-byte header block. Filling it with NULs first ends the text
    // fields and leaves the unused ones empty. The names passed in must fit the 100 bytes before
    // the mode field.
    std::string h(512, '\0');
    auto put = [&](std::size_t at, const std::string& v) { h.replace(at, v.size(), v); };
    put(0, name);
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    // The size is text in eleven octal digits: 19 bytes of data become "00000000023".
    put(124, fmt::format("{:011o}", data.size()));
    put(136, "00000000000");
    // The checksum is defined over a header whose own checksum field holds eight spaces, so these
    // must be in place before the summing.
    put(148, "        ");
    h[156] = '0';
    // The explicit length keeps the NUL that belongs to the magic; built from the bare literal,
    // the string would stop before it.
    put(257, std::string("ustar\0", 6));
    put(263, "00");
    unsigned sum = 0;
    // Summing as unsigned char keeps bytes above 127 from counting as negative.
    for (unsigned char c : h) sum += c;
    // Six digits are enough, as 512 bytes of 255 add up to octal 377000. The field ends up as the
    // digits, a NUL at 154 and the space left over at 155.
    put(148, fmt::format("{:06o}", sum));
    h[154] = '\0';
    // Data is padded to whole blocks: 19 bytes get 493 NULs. The outer modulo makes that 0 instead
    // of 512 when the data already fills its last block.
    out += h + data + std::string((512 - data.size() % 512) % 512, '\0');
  }
  // Two empty blocks mark the end of a tar archive.
  return out + std::string(1024, '\0');
}

}  // namespace

// Builds the object that loadScenario takes. Each job points at a path that is also a key in
// "files", so the two must be changed together. The address is left as "${BASE_URL}" because the
// port may not be chosen until the server binds.
Json demoScenario() {
  Json s = Json::object();
  s["config"] =
      Json{{"client_name", "Demo desktop"},    {"poll_interval_sec", 5},      {"max_parallel_downloads", 1},
           {"bandwidth_limit_kib_per_sec", 0}, {"heartbeat_interval_sec", 5}, {"heartbeat_extend_sec", 120},
           {"dedupe_claim_ttl_sec", 600}};
  // A client paired with an earlier run of the demo keeps working.
  s["accept_any_credentials"] = true;
  s["lease"] = Json{{"retry_after_seconds", 5}};
  // One listed session: the first poll answers PENDING, the second and later ones APPROVED.
  s["pairing"] =
      Json{{"poll_after_seconds", 2}, {"sessions", Json::array({Json::array({"PENDING", "APPROVED"})})}};
  s["release"] = Json{{"version", "1.0.0"}, {"download_url", "/downloads/quillmoss-1.0.0.zip"}};

  struct Sample {
    const char* name;
    std::int64_t size;
    std::int64_t rate;
  };
  const Sample samples[] = {
      {"demo-episode-01.mkv", 8 << 20, 4 << 20},
      {"demo-episode-02.mkv", 12 << 20, 4 << 20},
      {"demo-trailer.mp4", 3 << 20, 2 << 20},
  };
  Json files = Json::object();
  Json jobs = Json::array();
  // The counter ties together a sample's seed, dedupe key and job id: demo-episode-02.mkv gets
  // seed 2, "demo-2" and "demo-job-2". Reordering the samples therefore changes all three.
  int n = 0;
  for (const auto& sample : samples) {
    ++n;
    std::string path = fmt::format("/files/{}", sample.name);
    files[path] = Json{{"size", sample.size}, {"seed", n}, {"rate_bps", sample.rate}};
    Json instruction = Json::object();
    instruction["mode"] = "single";
    instruction["quality"] = Json{{"selected", "1080p"}, {"requested", "1080p"}};
    instruction["provider"] = "demo";
    instruction["video_url"] = "${BASE_URL}" + path;
    // The same number sets the size of the served file and the size announced to the client, so
    // they cannot drift apart.
    instruction["expected_size"] = sample.size;
    instruction["dedupe_key"] = fmt::format("demo-{}", n);
    instruction["output"] = Json{{"dir", "Demo"}, {"filename_video", sample.name}};
    Json payload = Json::object();
    payload["schema_version"] = 3;
    payload["download"] =
        Json{{"instruction", instruction}, {"download_path", nullptr}, {"filename_template", nullptr}};
    jobs.push_back(
        Json{{"job_id", fmt::format("demo-job-{}", n)}, {"type", "download"}, {"payload", payload}});
  }
  // One archive that the client extracts beside the download ("same" layout): a folder named after it.
  files["/files/demo-extras.tar"] = Json{{"content", tarOf({{"extras/notes.txt", "Behind the scenes.\n"},
                                                            {"extras/credits.txt", "Made for the demo.\n"},
                                                            {"poster.txt", "Demo poster\n"}})}};
  Json archive = Json::object();
  archive["mode"] = "single";
  archive["provider"] = "demo";
  archive["video_url"] = "${BASE_URL}/files/demo-extras.tar";
  archive["output"] = Json{{"dir", "Demo"}, {"filename_video", "demo-extras.tar"}};
  Json archivePayload = Json::object();
  archivePayload["schema_version"] = 3;
  archivePayload["download"] = Json{{"instruction", archive}};
  archivePayload["archive_processing"] =
      Json{{"enabled", true}, {"layout", "same"}, {"delete_original", false}, {"nested_depth", 0}};
  // Pushed last, so the archive job stands behind the three samples in the queue.
  jobs.push_back(Json{{"job_id", "demo-job-archive"}, {"type", "download"}, {"payload", archivePayload}});
  // The assignments copy, so anything added to the local objects after this point would not reach
  // the scenario.
  s["files"] = files;
  s["jobs"] = jobs;
  return s;
}

}  // namespace qm::fakeserver
