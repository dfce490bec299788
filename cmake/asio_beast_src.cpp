// The non-template parts of Asio, Asio's SSL layer and Beast, compiled once
// for the whole build instead of inline in every unit that uses them
// (BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION are
// defined for every unit of the project).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
// Beast's websocket masking and UTF-8 check are ours: the guards of its own
// definitions, set here, keep those out, and ours follow in this unit, so
// that a Beast whose definitions came in anyway fails to compile instead of
// one of the two being linked silently.
#define BOOST_BEAST_WEBSOCKET_DETAIL_MASK_IPP
#define BOOST_BEAST_WEBSOCKET_DETAIL_UTF8_CHECKER_IPP
#include <boost/beast/src.hpp>

#include "beast_mask.ipp"
#include "beast_utf8.ipp"
