#pragma once
// Starting the approval window.
//
// The broker cannot show anything on the person's desktop itself: when
// something waits for the person, `ensure_window` has the launcher start the
// approval window in the person's login session, with a fresh single-use
// nonce the window must present on the consent socket and the options that
// say whether it gets a desktop of its own.
//
// A launch not answered by the window's connection within 15 s counts as
// lost; at most three launches are made within 60 s, after which launching
// stops (`give_up`) until something new needs the person. A launcher still
// busy with an earlier launch costs nothing: the launch is taken back and
// tried again at a later call. Any other launcher failure stops launching
// and leaves the control app a notice.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "service/host_state.h"
#include "service/person.h"

namespace host {

/// A launch younger than or as old as this blocks a new one.
inline constexpr std::uint64_t kPendingLaunchMs = 15'000;
/// Launches older than this no longer count against the limit.
inline constexpr std::uint64_t kLaunchWindowMs = 60'000;
/// Launches within `kLaunchWindowMs`, at most.
inline constexpr std::size_t kLaunchesPerWindow = 3;

/// The bits of the packed window options: the window's own desktop (o),
/// the assistive window (a) and assistive input (i).
inline constexpr std::uint32_t kOwnDesktopFlag = 1u;
inline constexpr std::uint32_t kAssistiveWindowFlag = 1u << 8;
inline constexpr std::uint32_t kAssistiveInputFlag = 1u << 16;

/// Starts the person's approval window when something waits for the person,
/// no window is pending or connected, launching has not been given up, and
/// the person's login session is known. Any moment will do; it does nothing
/// otherwise. The launcher is called with the person's `Approvals` lock
/// held.
void ensure_window(HostState& host, const Person& person);

}  // namespace host
