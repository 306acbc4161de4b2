// A Kafka broker for the local stack and the whole-process tests: librdkafka's mock cluster with
// one broker on 127.0.0.1, which keeps what it is sent in memory.
//
//   fakekafka [-topics a,b,...] [-partitions N]
//
// Prints "bootstrap <host:port>" and then "ready" on standard output, and runs until SIGINT or
// SIGTERM. The topics given are made up front; others are made when first produced to.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> topics;
  int partitions = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-topics" && i + 1 < argc) {
      std::stringstream list(argv[++i]);
      for (std::string t; std::getline(list, t, ',');) {
        if (!t.empty()) topics.push_back(t);
      }
    } else if (arg == "-partitions" && i + 1 < argc) {
      partitions = std::atoi(argv[++i]);
      if (partitions < 1) partitions = 1;
    } else {
      std::fprintf(stderr, "usage: %s [-topics a,b,...] [-partitions N]\n", argv[0]);
      return 2;
    }
  }

  // Stop signals are taken by sigwait below, before any thread of the cluster starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "3", errstr, sizeof errstr);
  rd_kafka_t* owner = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (owner == nullptr) {
    std::fprintf(stderr, "fakekafka: %s\n", errstr);
    return 1;
  }
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(owner, 1);
  if (cluster == nullptr) {
    std::fprintf(stderr, "fakekafka: the mock cluster cannot be made\n");
    rd_kafka_destroy(owner);
    return 1;
  }
  for (const auto& t : topics) {
    if (rd_kafka_resp_err_t err = rd_kafka_mock_topic_create(cluster, t.c_str(), partitions, 1)) {
      std::fprintf(stderr, "fakekafka: topic %s: %s\n", t.c_str(), rd_kafka_err2str(err));
    }
  }
  std::printf("bootstrap %s\nready\n", rd_kafka_mock_cluster_bootstraps(cluster));
  std::fflush(stdout);

  int signo = 0;
  sigwait(&stop, &signo);
  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(owner);
  return 0;
}
