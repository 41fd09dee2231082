# Shell functions shared by the HTTP benchmarks (sourced, not run).

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# One wrk run of `duration` seconds: prints "req/s p99 errors".
measure() {
  local port=$1 path=$2 conns=$3 threads=2 out
  ((conns < threads)) && threads=$conns
  out=$(wrk -t"$threads" -c"$conns" -d"${duration}s" --timeout 30s --latency "http://127.0.0.1:$port$path" 2>&1)
  local rps p99 errs non2xx
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  errs=$(awk '/Socket errors/ {gsub(",","");s=0; for(i=3;i<=NF;i+=2) s+=$(i+1); print s}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  echo "$rps ${p99:-?} $(( ${errs:-0} + ${non2xx:-0} ))"
}

to_ms() { # wrk latency text (e.g. 1.23ms, 2.1s, 850us) to milliseconds
  awk -v v="$1" 'BEGIN { n=v+0; if (v ~ /us$/) n/=1000; else if (v ~ /ms$/) n=n; else if (v ~ /s$/) n*=1000; printf "%.2f", n }'
}

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
