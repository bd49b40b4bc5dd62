# The fuzz targets and the sources each one links, built by fuzz/run.sh
# with clang. Every source is compiled once into $(OUT)/obj and shared by
# the targets that need it; make rebuilds what changed since the last run.
#
# Variables run.sh passes: CXX, CXXFLAGS, OUT.

BASE := src/base/errors.cc src/base/time.cc src/base/json.cc src/base/base64.cc \
        src/base/context.cc src/base/random.cc src/base/files.cc \
        src/base/filesystem.cc src/base/strings.cc
NET := src/net/http.cc src/net/url.cc src/net/curl_transport.cc src/net/limiter.cc src/net/desktop_proxy.cc
CORE := src/core/enums.cc src/core/error.cc src/core/records.cc src/core/records_json.cc
KIST := src/kistcrypto/keys.cc src/kistcrypto/chunk.cc src/kistcrypto/manifest.cc
LIBS := -lcrypto -lcurl -lproxy -lpthread

durizud_parse_fuzz_SRC := $(BASE) src/durizud/handoff.cc
queue_jobfile_fuzz_SRC := $(BASE) $(KIST) src/core/enums.cc src/queue/jobfile.cc
kistcrypto_manifest_fuzz_SRC := $(BASE) $(KIST)
api_answer_fuzz_SRC := $(BASE) $(NET) src/api/error.cc src/api/wire.cc src/api/records.cc \
                       src/api/request.cc src/api/client.cc src/api/storage.cc
graph_drive_fuzz_SRC := $(BASE) $(NET) src/graph/frame.cc src/graph/drive.cc
auth_token_fuzz_SRC := $(BASE) $(NET) src/auth/exchange.cc src/auth/pkce.cc
engine_config_fuzz_SRC := $(BASE) $(CORE) src/engine/config.cc

TARGETS := durizud_parse_fuzz queue_jobfile_fuzz kistcrypto_manifest_fuzz api_answer_fuzz \
           graph_drive_fuzz auth_token_fuzz engine_config_fuzz

obj = $(patsubst %.cc,$(OUT)/obj/%.o,$(1))

.PHONY: all list
all: $(addprefix $(OUT)/,$(TARGETS))

# The target names, one a line, for run.sh.
list:
	@printf '%s\n' $(TARGETS)

$(OUT)/obj/%.o: %.cc
	@mkdir -p $(dir $@)
	$(CXX) $(CXXFLAGS) -fsanitize=fuzzer-no-link -MMD -MP -c $< -o $@

.SECONDEXPANSION:
$(addprefix $(OUT)/,$(TARGETS)): $(OUT)/%: $$(call obj,fuzz/%.cc $$($$*_SRC))
	$(CXX) $(CXXFLAGS) -fsanitize=fuzzer $^ $(LIBS) -o $@

-include $(shell find $(OUT)/obj -name '*.d' 2>/dev/null)
