# Sourced by the start-up and load benchmarks (bash).
# seed_library <file> <count>: writes a library of <count> conversations of
# 20 messages, 8 projects, some archived (11 MB at 1,000, 112 MB at 10,000).
seed_library() {
  local file="$1" count="$2"
  mkdir -p "$(dirname "$file")"
  python3 - "$file" "$count" << 'PY'
import json, sys, uuid
count = int(sys.argv[2])
projects = [{"id": str(uuid.uuid4()).upper(), "name": f"Projet {i}", "instructions": ""} for i in range(8)]
conversations = []
for i in range(count):
    messages = []
    for j in range(20):
        role = "user" if j % 2 == 0 else "assistant"
        text = f"Message {j} de la conversation {i}, avec une phrase d’exemple assez ordinaire. " * 5
        messages.append({"id": str(uuid.uuid4()).upper(), "createdAt": 700000000.0 + i * 60 + j,
                         "role": role, "text": text})
    conversation = {"id": str(uuid.uuid4()).upper(), "title": f"Conversation numéro {i}",
                    "messages": messages, "updated": 700000000.0 + i * 60}
    if i % 3 == 0:
        conversation["projectID"] = projects[i % 8]["id"]
    if i % 17 == 0:
        conversation["archived"] = True
    conversations.append(conversation)
json.dump({"conversations": conversations, "projects": projects}, open(sys.argv[1], "w"), indent=2, sort_keys=True)
PY
}
