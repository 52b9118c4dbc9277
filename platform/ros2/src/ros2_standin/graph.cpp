/*
 * Keeps one process-wide registry that routes in-process messages and service lookups by name and
 * C++ type. deliver_to_topic invokes every sink registered for that topic with an identical
 * type_index, and a sink stays registered while the handle returned by add_topic_sink lives.
 * Services are held weakly, so a destroyed server drops out of lookups, and find_service returns
 * the newest live server with the requested type. The free functions at the end are thin entry
 * points to the singleton.
 */
#include "ros2_standin/detail/graph.hpp"

#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "rclcpp/service.hpp"

namespace ros2_standin::detail {

namespace {

// id tells apart the sinks on one topic, so a released handle removes only its own entry.
struct TopicSink {
  uint64_t id;
  std::type_index type;
  std::shared_ptr<MessageSink> sink;
};

struct ServiceEntry {
  std::type_index type;
  // Weak, so the registry never keeps a service alive; expired entries are pruned during lookup.
  std::weak_ptr<rclcpp::ServiceBase> service;
};

class Graph {
 public:
  static Graph& instance() {
    static Graph graph;
    return graph;
  }

  std::shared_ptr<void> add_sink(const std::string& topic, std::type_index type, MessageSink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = next_sink_id_++;
    topics_[topic].push_back({id, type, std::make_shared<MessageSink>(std::move(sink))});
    // The handle owns nothing; its deleter removes the sink when the last copy is destroyed. The
    // topic is captured by value because the caller's string may be gone by then.
    return std::shared_ptr<void>(nullptr, [topic, id](void*) { Graph::instance().remove_sink(topic, id); });
  }

  // Sinks run outside the lock, so one may publish or register in turn.
  void deliver(const std::string& topic, std::type_index type, const void* message) {
    std::vector<std::shared_ptr<MessageSink>> matching;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto it = topics_.find(topic);
      if (it == topics_.end()) return;
      for (const auto& sink : it->second) {
        if (sink.type == type) matching.push_back(sink.sink);
      }
    }
    for (const auto& sink : matching) (*sink)(message);
  }

  std::size_t sink_count(const std::string& topic, std::type_index type) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = topics_.find(topic);
    if (it == topics_.end()) return 0;
    std::size_t count = 0;
    for (const auto& sink : it->second) count += sink.type == type ? 1 : 0;
    return count;
  }

  void add_service(const std::string& name, std::type_index type, const std::shared_ptr<rclcpp::ServiceBase>& service) {
    std::lock_guard<std::mutex> lock(mutex_);
    services_[name].push_back({type, service});
  }

  // Example: entries [A of type X, B of type Y] asked for X skip B, note the mismatch, and return
  // A; with only B present it throws "has another type" instead of "no service named".
  std::shared_ptr<rclcpp::ServiceBase> service(const std::string& name, std::type_index type) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = services_.find(name);
    bool other_type = false;
    if (it != services_.end()) {
      auto& entries = it->second;
      for (auto entry = entries.begin(); entry != entries.end();) {
        if (entry->service.expired()) {
          entry = entries.erase(entry);
        } else {
          ++entry;
        }
      }
      // The newest server of a name answers.
      for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (entry->type != type) {
          other_type = true;
          continue;
        }
        // lock() can still fail after pruning if the service is destroyed concurrently, and the
        // search then moves on to older entries.
        if (auto service = entry->service.lock()) return service;
      }
    }
    if (other_type) throw std::runtime_error("service '" + name + "' has another type");
    throw std::runtime_error("no service named '" + name + "'");
  }

 private:
  void remove_sink(const std::string& topic, uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = topics_.find(topic);
    if (it == topics_.end()) return;
    auto& sinks = it->second;
    for (auto sink = sinks.begin(); sink != sinks.end(); ++sink) {
      if (sink->id == id) {
        sinks.erase(sink);
        break;
      }
    }
    // Dropping an emptied topic makes deliver return early instead of finding an entry with
    // nothing to call.
    if (sinks.empty()) topics_.erase(it);
  }

  std::mutex mutex_;
  uint64_t next_sink_id_{0};
  std::map<std::string, std::vector<TopicSink>> topics_;
  std::map<std::string, std::vector<ServiceEntry>> services_;
};

}  // namespace

std::shared_ptr<void> add_topic_sink(const std::string& topic, std::type_index type, MessageSink sink) {
  return Graph::instance().add_sink(topic, type, std::move(sink));
}

void deliver_to_topic(const std::string& topic, std::type_index type, const void* message) {
  Graph::instance().deliver(topic, type, message);
}

std::size_t topic_sink_count(const std::string& topic, std::type_index type) {
  return Graph::instance().sink_count(topic, type);
}

void register_service(const std::string& name, std::type_index type,
                      const std::shared_ptr<rclcpp::ServiceBase>& service) {
  Graph::instance().add_service(name, type, service);
}

std::shared_ptr<rclcpp::ServiceBase> find_service(const std::string& name, std::type_index type) {
  return Graph::instance().service(name, type);
}

}  // namespace ros2_standin::detail
