/*
 * Feeds raw response lines one at a time to ResponseHeadReader and checks what it makes of them.
 * The kind reported for a line is turned into a letter, so a table row can state a whole run as
 * one short string, next to the status and the fields left at the end. The reader carries state
 * from line to line, so each row, and each bad status line, gets a reader of its own.
 */
#include "http/response_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zuno::http::detail {
namespace {

using Line = ResponseHeadReader::Line;

// One letter per line read: Status, Field, Interim ended, head Ended, Trailer.
char letter(Line line) {
  switch (line) {
    case Line::status:
      return 'S';
    case Line::field:
      return 'F';
    case Line::interim_ended:
      return 'I';
    case Line::head_ended:
      return 'E';
    case Line::trailer:
      return 'T';
  }
  // A kind not handled above shows up as '?', which no row's step string contains, so the
  // comparison fails visibly.
  return '?';
}

// The brackets keep neighbouring fields and empty values apart: an empty X-Empty followed by X-Pad
// with v gives [X-Empty=][X-Pad=v], and no fields at all give an empty string.
std::string fields_text(const std::vector<Header>& fields) {
  std::string out;
  for (const Header& field : fields) out += "[" + field.name + "=" + field.value + "]";
  return out;
}

TEST(ResponseHeadReader, OnlyAnEmptyLineEndsTheHeadAndFoldedLinesContinueTheField) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // One letter from letter() for each entry of lines, so both have the same length.
    const char* steps;
    std::uint16_t status;
    const char* fields;
  };
  const Case cases[] = {
      {"plain head",
       {"HTTP/1.1 200 OK\r\n", "Content-Type: text/plain\r\n", "Content-Length: 2\r\n", "\r\n"},
       "SFFE",
       200,
       "[Content-Type=text/plain][Content-Length=2]"},
      {"a line of spaces is a fold with nothing in it, not the end",
       {"HTTP/1.1 200 OK\r\n", "X-A: 1\r\n", " \r\n", "X-B: 2\r\n", "Content-Length: 2\r\n",
        "\r\n"},
       "SFFFFE",
       200,
       "[X-A=1][X-B=2][Content-Length=2]"},
      {"space and tab folds join with one space",
       {"HTTP/1.1 200 OK\r\n", "X-A: 1\r\n", "   continued  \r\n", "\t more\r\n", "\r\n"},
       "SFFFE",
       200,
       "[X-A=1 continued more]"},
      {"a fold after an empty value starts the value",
       {"HTTP/1.1 301 Moved\r\n", "Location:\r\n", "  /next\r\n", "\r\n"},
       "SFFE",
       301,
       "[Location=/next]"},
      {"a fold before any field is dropped",
       {"HTTP/1.1 200 OK\r\n", " orphan\r\n", "X-A: 1\r\n", "\r\n"},
       "SFFE",
       200,
       "[X-A=1]"},
      {"bare LF line ends, OWS trimmed, empty value, no colon ignored",
       {"HTTP/1.1 204 No Content\n", "X-Empty:\n", "X-Pad:\t v \n", "not a field\n", "\n"},
       "SFFFE",
       204,
       "[X-Empty=][X-Pad=v]"},
      {"interim heads are dropped",
       {"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n", "HTTP/1.1 103 Early Hints\r\n",
        "Link: </a>\r\n", "\r\n", "HTTP/1.1 201 Created\r\n", "X-Final: 1\r\n", "\r\n"},
       "SFISFISFE",
       201,
       "[X-Final=1]"},
      {"after the head every line is a trailer",
       {"HTTP/1.1 200 OK\r\n", "\r\n", "X-Trailer: 1\r\n", "HTTP/1.1 500 Later\r\n", "\r\n"},
       "SETTT",
       200,
       ""},
      {"status without a reason phrase, and HTTP/2's form",
       {"HTTP/2 302\r\n", "Location: /next\r\n", "\r\n"},
       "SFE",
       302,
       "[Location=/next]"},
      {"a colon in the value stays",
       {"HTTP/1.1 200 OK\r\n", "Location: https://a.test:8443/x\r\n", "\r\n"},
       "SFE",
       200,
       "[Location=https://a.test:8443/x]"},
  };
  for (const Case& c : cases) {
    ResponseHeadReader reader;
    std::string steps;
    for (const std::string& line : c.lines) steps += letter(reader.read(line));
    EXPECT_EQ(steps, c.steps) << c.name;
    // Status and fields are read only after the last line. In the interim row the 100 and 103
    // heads have passed by then, so 201 and X-Final must remain; in the trailer row a line shaped
    // like a 500 status must leave the 200 in place.
    EXPECT_EQ(reader.status(), c.status) << c.name;
    EXPECT_EQ(fields_text(reader.take_fields()), c.fields) << c.name;
  }
}

TEST(ResponseHeadReader, AStatusLineWithoutThreeDigitsGivesNoStatus) {
  for (const char* line :
       {"HTTP/1.1 20 OK\r\n", "HTTP/1.1 2000 OK\r\n", "HTTP/1.1\r\n", "HTTP/1.1 abc OK\r\n"}) {
    ResponseHeadReader reader;
    // The line is still reported as the status line; only its code is rejected, and 0 stands for
    // none. 20 is too short, 2000 too long, the third line has no code and abc has no digits.
    EXPECT_EQ(reader.read(line), Line::status) << line;
    EXPECT_EQ(reader.status(), 0) << line;
  }
}

}  // namespace
}  // namespace zuno::http::detail
