// The query service over a gRPC++ channel: generic server-streaming calls
// whose messages are our own codec's bytes.

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <span>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core_log.hpp"
#include "orvandb/core/grpc/client.hpp"
#include "orvandb/core/grpc/codec.hpp"
#include "orvandb/core/grpc/tls.hpp"

namespace orvandb::core::grpc {

using detail::log;

namespace {

// Atomic because one thread may replace the maker while another is connecting. A change affects
// later connects, not channels that exist already.
std::atomic<TlsCredentialsMaker> tls_maker{nullptr};

CallStatus from_grpc(const ::grpc::Status& s) {
  return CallStatus{static_cast<int>(s.error_code()), s.error_message(), s.error_details()};
}

// The switch has no default, so a compiler can warn about an enumerator without a case; a value
// outside the enumeration falls through to "unknown".
std::string_view state_name(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE:
      return "idle";
    case GRPC_CHANNEL_CONNECTING:
      return "connecting";
    case GRPC_CHANNEL_READY:
      return "ready";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "transient failure";
    case GRPC_CHANNEL_SHUTDOWN:
      return "shut down";
  }
  return "unknown";
}

// The messages whose first field may be a result part.
template <class T>
constexpr bool kCarriesParts =
    std::is_same_v<T, ExecuteQueryResponse> || std::is_same_v<T, QueryResult>;

// Where a result part's bytes begin in the message split over `pieces`, for
// the messages that carry parts; 0 otherwise.
template <class T>
std::size_t part_offset(std::span<const std::span<const std::byte>> pieces) {
  // Decided at compile time, so binary_part_offset is instantiated just for the two message types
  // that carry parts.
  if constexpr (kCarriesParts<T>) {
    // The message's first bytes, enough for the framing of its part.
    std::array<std::byte, 16> head{};
    std::size_t have = 0;
    for (const auto piece : pieces) {
      // Takes no more than still fits: with pieces of 5 and 20 bytes it copies 5, then 11, and
      // stops at 16. In protobuf's encoding the framing fits: a one-byte key and up to five length
      // bytes outside, then a two-byte key and up to five length bytes for field 127, 13 in all.
      const std::size_t n = std::min(piece.size(), head.size() - have);
      std::memcpy(head.data() + have, piece.data(), n);
      have += n;
      if (have == head.size()) break;
    }
    // Only the bytes really copied are examined, as the rest of head is zero filling. When no
    // binary part is found the offset is 0, so the message's own start takes the part's place in
    // the alignment.
    return binary_part_offset<T>(std::span(head).first(have)).value_or(0);
  }
  return 0;
}

// The received message as one shared block in which a result part's bytes
// begin on an 8-byte boundary, so that the Arrow decoder reads their buffers
// in place. A single slice that already has them there (or any single slice
// of the other messages) is taken over as it is; anything else (every large
// message arrives in several slices) is copied once, into a block placed so.
template <class T>
std::expected<SharedBytes, CallStatus> shared_bytes(const ::grpc::ByteBuffer& buffer) {
  auto single = std::make_shared<::grpc::Slice>();
  std::vector<::grpc::Slice> slices;
  // Fails when the message lies in several slices or is compressed; Dump then supplies the slices.
  const bool one_slice = buffer.TrySingleSlice(single.get()).ok();
  if (one_slice) {
    slices.push_back(*single);
  } else if (auto s = buffer.Dump(&slices); !s.ok()) {
    return std::unexpected(from_grpc(s));
  }
  std::vector<std::span<const std::byte>> pieces;
  pieces.reserve(slices.size());
  for (const auto& s : slices) {
    pieces.emplace_back(reinterpret_cast<const std::byte*>(s.begin()), s.size());
  }
  // The part's position decides the alignment, not the message's. With the part at offset 13, the
  // message has to start 3 bytes past a multiple of 8, since 3 + 13 = 16.
  const std::size_t part_at = part_offset<T>(pieces);
  if (one_slice && (!kCarriesParts<T> ||
                    reinterpret_cast<std::uintptr_t>(pieces[0].data() + part_at) % 8 == 0)) {
    const auto* data = pieces[0].data();
    const std::size_t size = pieces[0].size();
    return SharedBytes(std::move(single), data, size);
  }
  return SharedBytes::join(pieces, part_at);
}

// The calls open on one channel, so that another thread can end them all
// (a caller that stopped waiting for its query).
class OpenCalls {
 public:
  // False once the calls were cancelled: the call must not start.
  bool add(::grpc::ClientContext* context) {
    // add and cancel_all take the same lock, so a call either is in the set when the cancelling
    // runs or finds the flag and doesn't start. No call slips between the two.
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    open_.insert(context);
    return true;
  }
  void remove(::grpc::ClientContext* context) {
    // Waits for a cancel_all in progress, so a context isn't destroyed while that loop still uses
    // it.
    std::lock_guard lock(mutex_);
    open_.erase(context);
  }
  void cancel_all() noexcept {
    std::lock_guard lock(mutex_);
    // The flag isn't reset, so after one cancel_all the service client starts no more calls.
    cancelled_ = true;
    for (auto* context : open_) context->TryCancel();
  }

 private:
  std::mutex mutex_;
  std::unordered_set<::grpc::ClientContext*> open_;
  bool cancelled_ = false;
};

// Reads one call's messages on demand and owns the call's context and reader. finished_ records
// that Finish was called, which must happen once per call; failure_ keeps the error so that later
// calls of next repeat it.
template <class T>
class ChannelStream final : public ResponseStream<T> {
 public:
  ChannelStream(std::unique_ptr<::grpc::ClientContext> context,
                std::unique_ptr<::grpc::ClientReader<::grpc::ByteBuffer>> reader,
                std::shared_ptr<OpenCalls> calls)
      : context_(std::move(context)), reader_(std::move(reader)), calls_(std::move(calls)) {}

  ~ChannelStream() override {
    // Dropping an unfinished stream ends the call.
    if (!finished_) {
      // Cancelling comes first because Finish blocks until the call has a final status; without
      // it, dropping a stream could wait for the server or the deadline.
      context_->TryCancel();
      reader_->Finish();
    }
    // Has to happen in the destructor's body: the members are destroyed after it, and by then the
    // set must no longer hold the context's pointer.
    calls_->remove(context_.get());
  }

  // Yields a message, an empty optional at the regular end, or an error. Both outcomes that end
  // the stream are stable: asking again gives the same answer without touching the reader.
  std::expected<std::optional<T>, CallStatus> next() override {
    if (failure_) return std::unexpected(*failure_);
    if (finished_) return std::optional<T>();
    ::grpc::ByteBuffer buffer;
    // Read returns false at the end of the stream and on failure alike; the status from Finish
    // tells which one it was.
    if (reader_->Read(&buffer)) {
      auto bytes = shared_bytes<T>(buffer);
      if (!bytes) return fail(std::move(bytes).error());
      auto message = decode<T>(*bytes);
      // 13 is gRPC's INTERNAL code: the transport worked, but the bytes didn't decode as a T.
      if (!message) return fail(CallStatus{13, message.error().text(), {}});
      return std::optional<T>(std::move(*message));
    }
    finished_ = true;
    const ::grpc::Status status = reader_->Finish();
    if (status.ok()) return std::optional<T>();
    failure_ = from_grpc(status);
    return std::unexpected(*failure_);
  }

 private:
  // Ends a call whose message couldn't be used. The server may still be sending, hence the cancel;
  // the status from Finish would merely report that cancel, so it is dropped in favour of the
  // local cause.
  std::unexpected<CallStatus> fail(CallStatus status) {
    context_->TryCancel();
    reader_->Finish();
    finished_ = true;
    failure_ = std::move(status);
    return std::unexpected(*failure_);
  }

  // Declared before the reader, so it is destroyed after it: the reader refers to this context.
  std::unique_ptr<::grpc::ClientContext> context_;
  std::unique_ptr<::grpc::ClientReader<::grpc::ByteBuffer>> reader_;
  std::shared_ptr<OpenCalls> calls_;
  bool finished_ = false;
  std::optional<CallStatus> failure_;
};

// Offers the three service calls over one channel. They differ only in message types and path, and
// share call, which encodes nothing itself: it receives the finished request bytes.
class ChannelServiceClient final : public OrvanServiceClient {
 public:
  ChannelServiceClient(std::shared_ptr<::grpc::Channel> channel, std::chrono::milliseconds timeout)
      : channel_(std::move(channel)), timeout_(timeout) {}

  StreamResult<ExecuteQueryResponse> execute_query(const QueryParam& request,
                                                   const Metadata& metadata) override {
    return call<ExecuteQueryResponse>(kExecuteQueryPath.data(), encode(request), metadata);
  }
  StreamResult<QueryInfo> get_query_info(const QueryInfoParam& request,
                                         const Metadata& metadata) override {
    return call<QueryInfo>(kGetQueryInfoPath.data(), encode(request), metadata);
  }
  StreamResult<QueryResult> get_query_result(const QueryResultParam& request,
                                             const Metadata& metadata) override {
    return call<QueryResult>(kGetQueryResultPath.data(), encode(request), metadata);
  }
  void cancel_calls() noexcept override { calls_->cancel_all(); }

 private:
  template <class T>
  StreamResult<T> call(const char* path, const std::string& request, const Metadata& metadata) {
    // Passing true also makes an idle channel start connecting. Idle and connecting channels go on
    // to the call; a channel known to be failing is reported at once.
    const auto state = channel_->GetState(true);
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return std::unexpected(
          service_not_ready(fmt::format("transport error (channel {})", state_name(state))));
    }
    auto context = std::make_unique<::grpc::ClientContext>();
    // The deadline covers the whole stream and not each read, so the time a caller spends between
    // two reads counts as well.
    context->set_deadline(std::chrono::system_clock::now() + timeout_);
    for (const auto& [k, v] : metadata) context->AddMetadata(k, v);
    // Registered before the call is created, so a cancel_all from another thread in the meantime
    // already finds this context.
    if (!calls_->add(context.get())) return std::unexpected(CallStatus{1, "Cancelled", {}});
    const ::grpc::internal::RpcMethod method(path, ::grpc::internal::RpcMethod::SERVER_STREAMING);
    ::grpc::Slice slice(request);
    const ::grpc::ByteBuffer buffer(&slice, 1);
    // Create starts the call: it sends the single request and closes the sending side.
    std::unique_ptr<::grpc::ClientReader<::grpc::ByteBuffer>> reader(
        ::grpc::internal::ClientReaderFactory<::grpc::ByteBuffer>::Create(channel_.get(), method,
                                                                          context.get(), buffer));
    // The stream takes over the context and reader and shares calls_, through which it deregisters
    // itself when destroyed.
    return std::make_unique<ChannelStream<T>>(std::move(context), std::move(reader), calls_);
  }

  std::shared_ptr<::grpc::Channel> channel_;
  std::chrono::milliseconds timeout_;
  // Shared with the streams, so one that outlives this client can still remove its context.
  std::shared_ptr<OpenCalls> calls_ = std::make_shared<OpenCalls>();
};

// The framework's reason for a failed connection: a fail-fast call on a
// channel in transient failure is refused locally with the last error.
std::string connect_failure_cause(::grpc::Channel& channel) {
  ::grpc::ClientContext context;
  // Limits the probe to a second, in case the channel recovers and the call really goes out.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
  const ::grpc::internal::RpcMethod method(kGetQueryInfoPath.data(),
                                           ::grpc::internal::RpcMethod::SERVER_STREAMING);
  ::grpc::Slice slice(encode(QueryInfoParam{}));
  const ::grpc::ByteBuffer buffer(&slice, 1);
  std::unique_ptr<::grpc::ClientReader<::grpc::ByteBuffer>> reader(
      ::grpc::internal::ClientReaderFactory<::grpc::ByteBuffer>::Create(&channel, method, &context,
                                                                        buffer));
  ::grpc::ByteBuffer ignored;
  // Messages are of no interest; the loop runs the stream to its end so that Finish can deliver
  // the status.
  while (reader->Read(&ignored)) {
  }
  const ::grpc::Status status = reader->Finish();
  return status.error_message();
}

ClientError connect_error(std::string_view details) {
  log().debug("gRPC connection error details: {}", details);
  return ClientError::make(
      ClientErrorKind::Connection,
      fmt::format("Failed to connect to gRPC endpoint: transport error (details: {})", details));
}

}  // namespace

// Empty options mean gRPC's default root certificates and no client certificate.
std::shared_ptr<::grpc::ChannelCredentials> default_tls_credentials() {
  return ::grpc::SslCredentials(::grpc::SslCredentialsOptions{});
}

// Returns the previous maker, so a caller can put it back later. A null maker selects
// default_tls_credentials.
TlsCredentialsMaker set_tls_credentials_maker(TlsCredentialsMaker maker) noexcept {
  return tls_maker.exchange(maker);
}

// Returns a client only after its channel reached the ready state, so a wrong address or a refused
// handshake shows up here and not at the first query.
ClientResult<GrpcClient> GrpcClient::connect(GrpcConfig config) {
  log().info("Connecting to Orvan via gRPC endpoint={}", config.endpoint);
  auto target = channel_target(config.endpoint);
  if (!target) {
    return std::unexpected(
        ClientError::make(ClientErrorKind::Config, "Invalid gRPC endpoint: invalid URI"));
  }
  std::shared_ptr<::grpc::ChannelCredentials> credentials;
  if (config.use_tls) {
    // Loaded once, so that the pointer tested is also the one called even if another thread
    // exchanges it in between.
    const TlsCredentialsMaker maker = tls_maker.load();
    credentials = maker ? maker() : default_tls_credentials();
    if (!credentials) {
      return std::unexpected(
          ClientError::make(ClientErrorKind::Config, "TLS configuration error: transport error"));
    }
  } else {
    credentials = ::grpc::InsecureChannelCredentials();
  }
  ::grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(static_cast<int>(config.max_receive_message_size));
  args.SetMaxSendMessageSize(static_cast<int>(config.max_send_message_size));
  // The time allowed for one TCP connection attempt.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(config.connect_timeout.count()));
  // A channel of its own: no connection shared with other clients.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Creating a channel doesn't connect it; the GetState(true) below starts the first attempt.
  auto channel = ::grpc::CreateCustomChannel(*target, credentials, args);

  // A single point in time for the whole loop, so repeated state changes don't extend the wait.
  const auto deadline = std::chrono::system_clock::now() + config.connect_timeout;
  auto state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    // The first failed attempt ends the wait, although the channel itself would go on retrying.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return std::unexpected(
          connect_error(fmt::format("connect error: {}", connect_failure_cause(*channel))));
    }
    // Returns at once if the state has already moved on from the one passed in, so a change since
    // the last GetState isn't missed. False means the deadline passed.
    if (!channel->WaitForStateChange(state, deadline)) {
      return std::unexpected(connect_error(fmt::format("connect error: no connection within {} ms",
                                                       config.connect_timeout.count())));
    }
    state = channel->GetState(true);
  }
  log().debug("gRPC channel established");
  auto service = std::make_shared<ChannelServiceClient>(std::move(channel), config.request_timeout);
  return GrpcClient(std::move(service), std::move(config));
}

ClientResult<GrpcClientSync> GrpcClientSync::connect(GrpcConfig config) {
  auto client = GrpcClient::connect(std::move(config));
  if (!client) return std::unexpected(std::move(client).error());
  return GrpcClientSync(std::move(*client));
}

}  // namespace orvandb::core::grpc
