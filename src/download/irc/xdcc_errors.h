// The vocabulary of IRC and DCC failures that the job runner and the localizer tell apart: sentinels compared
// by identity through the error chain, and three error types that each carry their sentinel's identity.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace qm::download {

inline constexpr Sentinel ErrXDCCFilenameMismatch{"xdcc_filename_mismatch"};
inline constexpr Sentinel ErrRegisteredNickRequired{"irc_registered_nick_required"};
inline constexpr Sentinel ErrReverseDCCTimeout{"reverse_dcc_timeout"};
inline constexpr Sentinel ErrReverseDCCDisabled{"reverse_dcc_disabled"};
inline constexpr Sentinel ErrXDCCTransferIncomplete{"xdcc_transfer_incomplete"};
inline constexpr Sentinel ErrIRCGLine{"irc_gline"};
inline constexpr Sentinel ErrDCCPrivateAddressRejected{"dcc_private_address_rejected"};
inline constexpr Sentinel ErrDCCConnectFailed{"dcc_connect_failed"};
inline constexpr Sentinel ErrDCCOfferTimeout{"irc_dcc_offer_timeout"};
// The bot did not answer our resume request in time. It may still accept it late and then send from the
// resume position, so the offer's stream has no certain start: the attempt ends without reading it, and the
// next attempt asks for the file afresh.
inline constexpr Sentinel ErrDCCResumeNotAcknowledged{"dcc_resume_not_acknowledged"};
// Every nick registration tried was refused by the server.
inline constexpr Sentinel ErrNickUnavailable{"nickname is not available; choose another nick"};
// The bot held an earlier request of ours (one whose session died) and sent no offer for this one, even
// after XDCC CANCEL and a new request: a later attempt finds the bot free again.
inline constexpr Sentinel ErrXDCCRequestPending{"xdcc_request_pending"};
// The network's saved NickServ password cannot travel as one word of a NickServ command (white space or a
// control character inside, or too long for one line): it is never sent, and it would fail every attempt.
inline constexpr Sentinel ErrNickServPasswordUnusable{"irc_nickserv_password_unusable"};

// A DCC transfer that ended short. Found with qm::as<XDCCTransferIncompleteError>.
struct XDCCTransferIncompleteError {
  std::int64_t Received = 0;
  std::int64_t Expected = 0;

  std::string text() const;
  Error error() const;  // "xdcc_transfer_incomplete: received=%d expected=%d", is ErrXDCCTransferIncomplete
};

// A ban by the IRC network; RetryAfter is zero when the server's text names no delay.
struct IRCGLineError {
  std::string Message;
  std::chrono::nanoseconds RetryAfter{0};

  std::string text() const;
  Error error() const;  // is ErrIRCGLine
};

// An offered file whose name is not the expected one.
struct XDCCFilenameMismatchError {
  std::string Expected;
  std::string Offered;

  std::string text() const;
  Error error() const;  // is ErrXDCCFilenameMismatch
};

// The offered name of the file-name mismatch in err's chain, or empty text.
std::string OfferedFilename(const Error& err);

}  // namespace qm::download
