/*
 * Counts connections and running fetches by client key, and keeps idle connections in order of age
 * so that the oldest can make room for new ones. A caller asks admit before it reports opened, and
 * each opened is matched by one closed. idle and busy move a connection in and out of two lists,
 * one for everybody and one per key.
 */
#include "clients.h"

namespace gateway {

void Clients::drop(std::map<std::string, std::size_t>& counts,
                   const std::string& key) {
  auto it = counts.find(key);
  // Keys at zero are erased, so the map does not grow with every client ever seen.
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

bool Clients::closeOldest(const std::string* key) {
  Idler* oldest = nullptr;
  if (key == nullptr) {
    if (idle_.empty()) return false;
    oldest = idle_.front().connection;
  } else {
    auto it = idleOf_.find(*key);
    if (it == idleOf_.end() || it->second.empty()) return false;
    oldest = it->second.front();
  }
  // It calls busy and closed on its way out, which free its place.
  oldest->closeIdle();
  return true;
}

bool Clients::admit(const std::string& key, bool proxy) {
  const std::size_t perClient = limits_.connectionsPerClient;
  if (!proxy && perClient != 0) {
    auto it = connectionsOf_.find(key);
    if (it != connectionsOf_.end() && it->second >= perClient &&
        !closeOldest(&key))
      return false;
  }
  // Checked for proxies too, which skip only the limit per client.
  if (connections_ >= limits_.connections && !closeOldest(nullptr))
    return false;
  return true;
}

void Clients::opened(const std::string& key) {
  ++connections_;
  ++connectionsOf_[key];
}

void Clients::closed(const std::string& key) {
  --connections_;
  drop(connectionsOf_, key);
}

void Clients::idle(Place& place, Idler& connection, const std::string& key,
                   bool proxy) {
  if (place) return;
  auto& mine = idleOf_[key];
  mine.push_back(&connection);
  // The mark is stored before the check below, because a connection being closed gives up its
  // place through busy. With a limit of at least 1, the oldest there is not this new one.
  place = idle_.insert(idle_.end(), Mark{&connection, key, --mine.end()});
  if (!proxy && limits_.idlePerClient != 0 &&
      mine.size() > limits_.idlePerClient)
    closeOldest(&key);
}

void Clients::busy(Place& place) {
  if (!place) return;
  auto it = idleOf_.find((*place)->key);
  it->second.erase((*place)->mine);
  if (it->second.empty()) idleOf_.erase(it);
  // Last of the erasures, since the key and the position above are read from this mark.
  idle_.erase(*place);
  place.reset();
}

// No value means the fetch is counted and must be returned by giveFetch; a refusal counts nothing.
std::optional<std::string> Clients::takeFetch(const std::string& key) {
  auto it = fetchesOf_.find(key);
  if (limits_.fetchesPerClient != 0 && it != fetchesOf_.end() &&
      it->second >= limits_.fetchesPerClient)
    return "too many fetches at once from your address; try again soon";
  ++fetchesOf_[key];
  return std::nullopt;
}

void Clients::giveFetch(const std::string& key) { drop(fetchesOf_, key); }

}  // namespace gateway
