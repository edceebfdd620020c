/*
 * Builds a starting person's approval state, where only the trusted brokers and the files-from set
 * come from the folder.
 */
#include "service/approvals.h"

namespace host {

Approvals load_approvals(const std::filesystem::path& folder) {
  Approvals approvals;
  approvals.trusted_brokers = bridge::pairing::load_trusted_brokers(folder);
  approvals.files_from = load_files_from(folder);
  return approvals;
}

}  // namespace host
