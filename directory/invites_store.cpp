/*
 * Loads and saves invites.dat, a plain bencoded dictionary of delivered-blob digests and the
 * server's poll marker. Loading a missing or unreadable file gives an empty state. Saving rebuilds
 * the whole file from the state it is passed.
 */
#include "directory/invites_store.h"

#include <cstring>
#include <system_error>

#include "bencode/bencode.h"
#include "platform/log.h"
#include "storage/bencoded_file.h"

namespace libcommunicator {

std::filesystem::path invites_path(const std::filesystem::path& folder) { return folder / "invites.dat"; }

invites_state load_invites_store(const std::filesystem::path& folder) {
  invites_state state;
  BencEntity root;
  try {
    read_plain_bencoded_file(root, invites_path(folder));
  } catch (const std::system_error& e) {
    tsy::log("failed to open invite file (%d) %s\n", e.code().value(), e.code().message().c_str());
    return state;
  } catch (const std::exception& e) {
    tsy::log("failed to open invite file (%d) %s\n", 0, e.what());
    return state;
  }
  // A root that is not a dictionary, or that lacks either key, leaves the matching field empty
  // instead of failing.
  if (!root.IsDict()) return state;
  if (const BencEntity* list = root.FindList("invites")) {
    for (size_t i = 0; i < list->Count(); ++i) {
      size_t length = 0;
      const uint8_t* bytes = list->AtBytes(i, &length);
      if (!bytes || length != invite_digest{}.size()) continue;
      invite_digest digest;
      std::memcpy(digest.data(), bytes, digest.size());
      state.delivered.insert(digest);
    }
  }
  size_t length = 0;
  if (const uint8_t* marker = root.FindBytes("time_stamp", &length))
    state.marker.assign(reinterpret_cast<const char*>(marker), length);
  return state;
}

void save_invites_store(const std::filesystem::path& folder, const invites_state& state) {
  try {
    BencEntity root;
    root.MakeEmptyDict();
    BencEntity* list = root.InsertEmptyList("invites");
    // std::set iterates in ascending order, which gives the sorted digest order the header
    // promises.
    for (const invite_digest& digest : state.delivered) list->AppendBytes(digest.data(), digest.size());
    // time_stamp is written even when the marker is empty.
    root.InsertBytes("time_stamp", state.marker);
    write_plain_bencoded_file(root, invites_path(folder));
  } catch (const std::exception&) {
    tsy::log("failed to updates invites.dat");
  }
}

}  // namespace libcommunicator
