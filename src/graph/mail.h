// The share mail: the share link sent to the recipient from the user's own
// Microsoft 365 mailbox through Graph, in a fixed Dutch text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/time.h"
#include "graph/frame.h"
#include "net/http.h"

namespace zelvo::graph {

struct ShareMail {
  std::string To;          // the recipient's address
  std::string Link;        // the share link
  Time ExpiresAt;          // the box's expiry
  std::string SenderName;  // may be empty: then the name is looked up
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  // Tries once, so that a mail is never sent twice. A refused token is a
  // graph Error of kind 2; a token function's error passes unchanged.
  virtual Err SendShareMail(const Context& ctx, const ShareMail& mail) = 0;
};

// A mailer with `tokens` bound to the "graph" resource. No `hc` means the
// shared transport.
std::shared_ptr<Mailer> NewMailer(TokenFunc tokens, std::shared_ptr<net::Transport> hc);

// The mail text: 19 lines joined by CRLF, with the link alone on line 6
// and the expiry in the computer's local time zone. The recipient is not
// part of the text.
std::string Body(std::string_view recipient, std::string_view link, const Time& expiresAt,
                 std::string_view senderName);

}  // namespace zelvo::graph
