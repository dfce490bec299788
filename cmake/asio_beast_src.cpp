// The non-template parts of Asio, Asio's SSL layer and Beast, compiled once
// for the whole build instead of inline in every unit that uses them
// (BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION are
// defined for every unit of the project).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
// Beast's websocket masking is ours (beast_mask.cpp): its guard, set here,
// keeps Beast's definitions out.
#define BOOST_BEAST_WEBSOCKET_DETAIL_MASK_IPP
#include <boost/beast/src.hpp>
