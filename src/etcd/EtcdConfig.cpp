/*
 * Splits the endpoint list in one pass, item by item.
 */
#include "etcd/EtcdConfig.h"

std::vector<std::string> EtcdConfig::SplitEndpoints(const std::string& list) {
  std::vector<std::string> out;
  size_t begin = 0;
  while (begin <= list.size()) {
    size_t end = list.find(',', begin);
    if (end == std::string::npos) end = list.size();
    size_t first = list.find_first_not_of(" \t", begin);
    size_t last = list.find_last_not_of(" \t", end == 0 ? 0 : end - 1);
    // In "a,,b" the middle item has first == end == 2, so it is skipped.
    if (first != std::string::npos && first < end && last != std::string::npos && last >= first) {
      out.push_back(list.substr(first, last - first + 1));
    }
    begin = end + 1;
  }
  return out;
}
