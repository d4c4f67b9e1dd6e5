#pragma once
// How a channel's TLS credentials are made. The maker can be replaced for
// the process, so that a test can make the framework refuse TLS (the
// framework's own maker fails only on a broken installation).

#include <memory>

namespace grpc {
class ChannelCredentials;
}  // namespace grpc

namespace orvandb::core::grpc {

using TlsCredentialsMaker = std::shared_ptr<::grpc::ChannelCredentials> (*)();

/// The framework's built-in public web roots as the only trust anchors, no
/// client identity; empty when the framework refuses.
[[nodiscard]] std::shared_ptr<::grpc::ChannelCredentials> default_tls_credentials();

/// Replaces the maker (nullptr restores the default); returns the one it
/// replaced. Not for use while channels are being opened.
TlsCredentialsMaker set_tls_credentials_maker(TlsCredentialsMaker maker) noexcept;

}  // namespace orvandb::core::grpc
