echo <!DOCTYPE html>
echo <html>
echo <head><title>Shop: the basket</title></head>
echo <body>
echo <h1>Your basket</h1>
echo <pre id="basket">
$db = new PDO "sqlite:@DATABASE@" shop
$item = call $db->prepare "SELECT name FROM items WHERE id = :id"
call $item->bindValue :id 2
call $item->execute
call $item->fetchColumn
$cheap = call $db->prepare "SELECT name FROM items WHERE price < ? ORDER BY price"
call $cheap->bindValue 1 500
call $cheap->execute
call $cheap->fetchColumn
echo </pre>
echo <p>Checked out at the shop:</p>
echo <pre id="checkout">
$checkout = call curl_init http://@TOMCAT@/shop/checkout?order=1
call curl_exec $checkout
call curl_close $checkout
echo </pre>
echo </body>
echo </html>
