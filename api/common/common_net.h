// What the library learns about the host's network, the reachability check,
// and the wall clock.  The functions keep no state between calls and may run
// on any threads at the same time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace FQAPI {

// MAC text ("00:1a:2b:3c:4d:5e", or "" for an adapter without a six-byte
// hardware address) -> that adapter's IPv4 texts in its own order.
using AdapterMacMap = std::map<std::string, std::vector<std::string>>;
// IPv4 text -> netmask text + "*" + adapter (interface) name.
using AdapterAddressMap = std::map<std::string, std::string>;

// Clears `ips` and fills it with the host's IPv4 addresses in the order the
// system lists them, loopback interfaces and "127.0.0.1" left out.  Every
// address is logged at Info level as "SOCKET: local ip " + address.
void getLocalIpList(std::vector<std::string>& ips);

// Adds one entry per adapter to `macs` and one per adapter address to
// `addresses` (the maps are not cleared).  Loopback interfaces are left out;
// an interface without an IPv4 address is entered as "0.0.0.0" with the
// netmask "0.0.0.0", and the users skip that key.  Adapters that share a MAC
// text share one entry: their addresses are all kept, in adapter order.
void GetLocalAdapterInfo(AdapterMacMap& macs, AdapterAddressMap& addresses);

// True for exactly four dot-separated, non-empty runs of decimal digits, each
// of value at most 255 (leading zeros allowed).  A null pointer is rejected.
bool CheckIpFormat(const char* ip);

// True for four dot-separated numbers (each read as strtol reads it: blanks,
// a sign, digits, anything after them ignored) in 0..255
// whose 32-bit value is a run of one-bits followed only by zero-bits.
bool CheckNetmaskValid(const std::string& netmask);

// Which of `first` (an address text the caller names, looked at first;
// empty for none) and this host's addresses is `address` (host byte order),
// compared as addresses (one address has several texts); none when no one
// is.  Only dotted texts are read: no name goes to the resolver.
std::optional<std::string> HostAddressText(uint32_t address, const std::string& first);

// True for a dotted IPv4 text as inet_pton reads it (four decimal parts, no
// short form, no name).
bool IsDottedIpv4(const std::string& ip);

// A dotted IPv4 text, or a host name the resolver knows, in host byte order.
// The integer is written only on success.
bool ParseIpv4(const std::string& text, uint32_t& address);

// Chooses the local address through which the camera is reached: the same
// subnet, else an answered echo (PingTest, 200 ms, 2 attempts).  `local_ip` is
// the address to try first (only when it contains "192.") and, on success, the
// address chosen; on failure it is left as it was.  A camera IP containing
// "127.0.0.1" chooses "127.0.0.1"; any other camera IP is read (a name
// resolved) once, and one that is neither an address nor a name that
// resolves fails at once (an Error line), before anything is sent.
bool CheckIsSmoothNetWork(std::string& local_ip, const std::string& camera_ip, const std::string& camera_netmask);

// Up to `attempts` ICMP echoes from `source` to `destination`, one at a time,
// each waiting up to `timeout_ms`; true at the first one answered.  A time-out
// outside 1..1000 ms is taken as 1000 ms, attempts below 1 as 2.  PingTest adds
// the Error line "ping  -n <attempts> -w <timeout> -S <source>  <destination>
// failed" when no echo was answered; the text goes only to the log.  The
// destination is read as ParseIpv4 reads it; one that is neither an address
// nor a name that resolves fails at once (an Error line), nothing sent.
bool PingTest(const std::string& source, const std::string& destination, int timeout_ms, int attempts);
bool MyWinPing(const std::string& source, const std::string& destination, int timeout_ms, int attempts);

}  // namespace FQAPI

// The wall clock (it follows changes of the system time): microseconds and
// milliseconds since 1970-01-01 00:00:00 UTC, both cut from one reading in
// 100-nanosecond units.  Time stamps only: durations use a steady clock.
int64_t get_time_us();
int64_t get_time_ms();
