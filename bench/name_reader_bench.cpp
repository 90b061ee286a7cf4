// SPDX-License-Identifier: Apache-2.0
// GetCRName over the real manifests, already in memory, against a bare libyaml event
// loop over the first document of the same bytes: the ratio of the two rates is what
// the name reader costs beyond the parser it stands on. The YAML form alone is
// measured too, to tell the choice of form and the name's checks from composing.
//
//   name_reader_bench [benchmark flags] [directory of manifests]
//
// On a busy machine, --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
// keeps the rates comparable.

#include <benchmark/benchmark.h>
#include <yaml.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "name_reader/manifest_name.hpp"
#include "name_reader/yaml_manifest.hpp"

namespace {

namespace fs = std::filesystem;

struct Manifest {
  std::string path;
  std::string bytes;
};

std::vector<Manifest> LoadManifests(const fs::path& directory) {
  std::vector<Manifest> manifests;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    const auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".yaml" && extension != ".yml" && extension != ".json")) {
      continue;
    }
    std::ifstream file(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    manifests.push_back({entry.path().string(), std::move(bytes).str()});
  }
  return manifests;
}

std::int64_t TotalBytes(const std::vector<Manifest>& manifests) {
  std::int64_t total = 0;
  for (const auto& manifest : manifests) total += static_cast<std::int64_t>(manifest.bytes.size());
  return total;
}

// Pulls events up to the end of the first document, as the YAML form does.
void ParseFirstDocument(const std::string& bytes) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  for (bool more = true; more;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) break;
    more = event.type != YAML_DOCUMENT_END_EVENT && event.type != YAML_STREAM_END_EVENT;
    benchmark::DoNotOptimize(event.type);
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
}

void GetCRNames(benchmark::State& state, const std::vector<Manifest>& manifests) {
  for (auto _ : state) {
    for (const auto& manifest : manifests) {
      benchmark::DoNotOptimize(crs::GetCRName(manifest.bytes, manifest.path));
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(manifests));
}

void YamlFormInMemory(benchmark::State& state, const std::vector<Manifest>& manifests) {
  for (auto _ : state) {
    for (const auto& manifest : manifests) {
      benchmark::DoNotOptimize(crs::ReadYamlManifest(manifest.bytes, manifest.path));
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(manifests));
}

void BareLibyaml(benchmark::State& state, const std::vector<Manifest>& manifests) {
  for (auto _ : state) {
    for (const auto& manifest : manifests) ParseFirstDocument(manifest.bytes);
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(manifests));
}

// Prints as usual and keeps each benchmark's rate; when repeated, the median, which the
// outliers of a busy machine do not sway.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(OO_Tabular) {}
  std::map<std::string, double> bytesPerSecond;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      if (const auto rate = run.counters.find("bytes_per_second"); rate != run.counters.end()) {
        bytesPerSecond[run.run_name.function_name] = rate->second.value;
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const fs::path directory = argc > 1 ? fs::path(argv[1]) : fs::path(CRS_REAL_CORPUS);
  if (!fs::is_directory(directory)) {
    std::fprintf(stderr, "no manifests: %s is not a directory\n", directory.c_str());
    return 1;
  }
  const std::vector<Manifest> manifests = LoadManifests(directory);
  std::printf("%zu manifests, %.1f MB\n", manifests.size(), static_cast<double>(TotalBytes(manifests)) / 1e6);

  benchmark::RegisterBenchmark("GetCRName", [&](benchmark::State& state) {
    GetCRNames(state, manifests);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("YamlFormInMemory", [&](benchmark::State& state) {
    YamlFormInMemory(state, manifests);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BareLibyamlFirstDocument", [&](benchmark::State& state) {
    BareLibyaml(state, manifests);
  })->Unit(benchmark::kMillisecond);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& rates = reporter.bytesPerSecond;
  const auto bare = rates.find("BareLibyamlFirstDocument");
  if (bare == rates.end()) return 0;
  std::printf("bare libyaml %.1f MB/s\n", bare->second / 1e6);
  for (const char* name : {"GetCRName", "YamlFormInMemory"}) {
    if (const auto rate = rates.find(name); rate != rates.end()) {
      std::printf("%s %.1f MB/s, ratio to bare libyaml %.2f\n", name, rate->second / 1e6, rate->second / bare->second);
    }
  }
  return 0;
}
