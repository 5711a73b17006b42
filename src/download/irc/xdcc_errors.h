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
// The bot answered our resume request for another name, port or position. It may send from where it
// accepted, so this ends the attempt as an unanswered request does.
inline constexpr Sentinel ErrDCCResumeAcceptMismatch{"dcc_resume_accept_mismatch"};
// After a resume request went unanswered or was answered elsewhere, only a stream of exactly the announced
// size proves that it began at byte 0; an offer without a size is not read.
inline constexpr Sentinel ErrDCCResumeInDoubtUnsized{"dcc_unsized_offer_while_resume_in_doubt"};
// Every nick registration tried was refused by the server.
inline constexpr Sentinel ErrNickUnavailable{"nickname is not available; choose another nick"};
// The bot held an earlier request of ours (one whose session died) and sent no offer for this one, even
// after XDCC CANCEL and a new request: a later attempt finds the bot free again.
inline constexpr Sentinel ErrXDCCRequestPending{"xdcc_request_pending"};
// Verdicts that only our own code may reach, each carried by identity because its text goes on to quote what
// the peer said: the job runner classifies by these, never by their phrases, which anyone on the network
// can write into a line that an error then quotes.
inline constexpr Sentinel ErrSASLAuthFailed{"sasl_auth_failed"};
inline constexpr Sentinel ErrNickServIdentifyFailed{"nickserv identify failed"};
// Nothing in this engine raises these two yet: it registers no nick on its own, and its offer time-out is
// ErrDCCOfferTimeout. The job runner keeps their classes for the code that will reach such a verdict.
inline constexpr Sentinel ErrNickServRegisterFailed{"nickserv register failed"};
inline constexpr Sentinel ErrXDCCOfferTimeout{"xdcc_offer_timeout"};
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
